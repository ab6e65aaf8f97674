#include "rmm_self_update/watchdog/service.hpp"

#include <mutex>
#include <utility>

namespace rmm_self_update::watchdog {

struct WatchdogSignals::State {
    std::mutex mu;
    std::optional<supervisor::HealthyNotifier> notifier;
};

WatchdogSignals::WatchdogSignals() : state_(std::make_shared<State>()) {}

namespace {
std::optional<supervisor::HealthyNotifier> current(
    std::mutex& mu, const std::optional<supervisor::HealthyNotifier>& notifier) {
    std::lock_guard lock(mu);
    return notifier;
}
}  // namespace

bool WatchdogSignals::armed() const {
    return current(state_->mu, state_->notifier).has_value();
}

bool WatchdogSignals::signal_healthy() const {
    auto n = current(state_->mu, state_->notifier);
    if (!n) return false;
    n->signal_healthy();
    return true;
}

bool WatchdogSignals::signal_error() const {
    auto n = current(state_->mu, state_->notifier);
    if (!n) return false;
    n->signal_error();
    return true;
}

void WatchdogSignals::arm(const supervisor::HealthyNotifier& notifier) const {
    std::lock_guard lock(state_->mu);
    state_->notifier = notifier;
}

void WatchdogSignals::disarm() const {
    std::lock_guard lock(state_->mu);
    state_->notifier.reset();
}

WatchdogService::WatchdogService(rmm_base::rt::Executor ex, WatchdogOptions options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

boost::asio::awaitable<tl::expected<void, std::string>> WatchdogService::start() {
    WatchdogStart started = init_watchdog(ex_, options_);
    frozen_ = std::move(started.frozen);
    if (started.handle) {
        signals_.arm(started.handle->notifier());
        handle_ = std::move(started.handle);
    }
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> WatchdogService::stop(std::chrono::milliseconds grace) {
    signals_.disarm();
    if (!handle_) co_return;
    auto handle = std::move(*handle_);
    handle_.reset();
    auto op = std::move(handle).stop(grace);
    (void)co_await std::move(op);
}

std::function<void()> WatchdogService::signal_healthy() const {
    if (!signals_.armed()) return {};
    return [signals = signals_] { signals.signal_healthy(); };
}

std::function<void()> WatchdogService::signal_error() const {
    if (!signals_.armed()) return {};
    return [signals = signals_] { signals.signal_error(); };
}

}  // namespace rmm_self_update::watchdog
