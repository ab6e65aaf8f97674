// The real program with every service of the daemon's list slow to stop: each service runs as
// itself, but its stop, after the real one, holds on for two minutes, and leaves work of two
// minutes running on the blocking pool (as a collector or a scan whose child hangs would).
// Each stop's beginning is
// logged ("stand_in.stop_begin", with the service's name, its grace and the monotonic clock in
// milliseconds), so a test can read the order and pace of the stop from the log. The
// environment variable VAS_STAND_IN_BROKEN_SIGNAL (this program's own) makes one of the stop
// signals' handlers fail to install.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "veltrane_agent_server/cli/app.hpp"
#include "veltrane_agent_server/daemon/wiring.hpp"

namespace {

namespace daemon = veltrane_agent_server::cli::daemon;
using namespace std::chrono_literals;

boost::asio::awaitable<void> hang_on_the_blocking_pool() {
    auto job = [] {
        std::this_thread::sleep_for(120s);
        return 0;
    };
    (void)co_await rmm_base::rt::spawn_blocking(job);
}

class SlowToStop final : public rmm_agent_api::Service {
  public:
    explicit SlowToStop(std::unique_ptr<rmm_agent_api::Service> inner) : inner_(std::move(inner)) {}
    std::string_view name() const override { return inner_->name(); }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override {
        auto op = inner_->start();
        auto started = co_await std::move(op);
        co_return started;
    }
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        rmm_base::log::info("slow_stop_daemon", "",
                            {{"event", "stand_in.stop_begin"},
                             {"service", std::string(name())},
                             {"grace_ms", static_cast<std::int64_t>(grace.count())},
                             {"at_ms", static_cast<std::int64_t>(at)}});
        auto ex = co_await boost::asio::this_coro::executor;
        (void)rmm_base::rt::spawn(ex, hang_on_the_blocking_pool());
        auto op = inner_->stop(grace);
        co_await std::move(op);
        co_await rmm_base::rt::sleep(120s);
    }

  private:
    std::unique_ptr<rmm_agent_api::Service> inner_;
};

}  // namespace

int main(int argc, char** argv) {
    // VAS_STAND_IN_BROKEN_SIGNAL=SIGTERM or SIGINT: that handler cannot be installed (the
    // daemon is given a signal number no handler can be installed for).
    const char* broken = std::getenv("VAS_STAND_IN_BROKEN_SIGNAL");
    const std::string broken_signal = broken ? broken : "";
    return veltrane_agent_server::cli::program_main(
        argc, argv, [broken_signal](daemon::DaemonWiring& wiring) {
            for (auto& entry : wiring.services)
                entry.service = std::make_unique<SlowToStop>(std::move(entry.service));
            if (broken_signal == "SIGTERM") wiring.stop_signals.terminate = -1;
            if (broken_signal == "SIGINT") wiring.stop_signals.interrupt = -1;
        });
}
