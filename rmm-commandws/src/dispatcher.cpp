// The multiplexing dispatcher.
#include "rmm_commandws/dispatcher.hpp"

#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <rmm_base/log.hpp>

namespace rmm_commandws::dispatcher {

namespace {
constexpr std::string_view kTarget = "rmm_commandws::dispatcher_mux";
using Result = tl::expected<void, WsError>;

// The text a crash carried, if it carried one.
std::optional<std::string> crash_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string(ex.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::optional<std::string>(s) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

struct Outcome {
    Result result;
    std::exception_ptr crash;
};

// Runs one dispatcher; a crash is reported as its exception, never thrown on.
boost::asio::awaitable<void> guarded(CommandDispatcher* d, const ServerMessage* message,
                                     const OutboundSender* sender, Outcome* out) {
    try {
        out->result = co_await d->dispatch(*message, *sender);
    } catch (...) {
        out->crash = std::current_exception();
    }
}

}  // namespace

MultiplexDispatcher MultiplexDispatcher::with(std::shared_ptr<CommandDispatcher> d) && {
    list_.push_back(std::move(d));
    return std::move(*this);
}

boost::asio::awaitable<Result> MultiplexDispatcher::dispatch(const ServerMessage& message,
                                                             OutboundSender sender) {
    for (const auto& d : list_) {
        Outcome outcome;
        co_await guarded(d.get(), &message, &sender, &outcome);
        const std::exception_ptr crash = outcome.crash;
        const Result& r = outcome.result;
        if (crash) {
            // An abort of the reader's own task is not a handler crash: pass it on.
            try {
                std::rethrow_exception(crash);
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) throw;
            } catch (...) {
            }
            const std::string detail = crash_text(crash).value_or("handler panicked");
            rmm_base::log::error(kTarget, "",
                                 {{"event", "dispatch.mux.handler_panic"}, {"detail", detail}});
            continue;
        }
        if (!r)
            rmm_base::log::warn(
                kTarget, "",
                {{"event", "dispatch.mux.handler_err"}, {"error", r.error().to_string()}});
    }
    co_return Result{};
}

}  // namespace rmm_commandws::dispatcher
