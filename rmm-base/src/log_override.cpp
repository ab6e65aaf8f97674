#include <rmm_base/log_override.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "log_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rmm_base::log {

namespace {

constexpr std::string_view kTarget = "rmm_base::log";

boost::asio::awaitable<void> revert_after(std::string spec, std::chrono::nanoseconds delay,
                                          std::uint64_t gen) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(delay);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A later override owns the revert.
    if (internal::generation().load(std::memory_order_seq_cst) != gen) co_return;
    if (!internal::reload_ready()) co_return;
    // A boot filter string that does not parse leaves the override in force.
    auto filter = Filter::parse(spec);
    if (!filter) co_return;
    (void)internal::replace_filter(std::move(*filter));
    info(kTarget, "log level auto-reverted to boot default after TTL",
         {{"event", "log_level.reverted"}, {"level", spec}});
}

}  // namespace

tl::expected<void, std::string> set_level_with_ttl(const boost::asio::any_io_executor& executor,
                                                   std::string_view level_text,
                                                   std::uint32_t ttl_seconds,
                                                   std::chrono::nanoseconds second) {
    // 1-2. Normalise and check the level word.
    const std::string level = text::to_lower_ascii(text::trim(level_text));
    if (level != "trace" && level != "debug" && level != "info" && level != "warn" &&
        level != "error")
        return tl::unexpected(
            "invalid level '" + level +
            "' (expected one of [\"trace\", \"debug\", \"info\", \"warn\", \"error\"])");
    // 3. The reload handle.
    if (!internal::reload_ready())
        return tl::unexpected(std::string("log reload handle not initialised"));
    // 4. The new filter: the level alone, for every target.
    auto filter = Filter::parse(level);
    if (!filter) return tl::unexpected("filter parse: " + filter.error());
    // 5. Swap.
    if (!internal::replace_filter(std::move(*filter)))
        return tl::unexpected(std::string("reload failed: logging pipeline not installed"));
    // 6. Clamp.
    const std::uint32_t ttl = ttl_seconds == 0 ? 1 : std::min(ttl_seconds, kMaxOverrideTtlSeconds);
    // 7. This override's generation.
    const std::uint64_t gen = internal::generation().fetch_add(1, std::memory_order_seq_cst) + 1;
    // 8. The revert filter string.
    std::string revert = internal::default_filter_text();
    if (revert.empty()) revert = "info";
    // 9. The revert task, not awaited.
    boost::asio::co_spawn(executor, revert_after(std::move(revert), second * ttl, gen),
                          boost::asio::detached);
    // 10.
    info(kTarget, "log level overridden by operator",
         {{"event", "log_level.set"}, {"level", level}, {"ttl_seconds", ttl}});
    return {};
}

}  // namespace rmm_base::log
