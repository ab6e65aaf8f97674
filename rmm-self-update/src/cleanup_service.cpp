#include "rmm_self_update/cleanup_service.hpp"

#include <utility>

namespace rmm_self_update {

DuplicateCleanupService::DuplicateCleanupService(rmm_base::rt::Executor ex, CleanupOptions options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

boost::asio::awaitable<tl::expected<void, std::string>> DuplicateCleanupService::start() {
    auto op = rpm::collapse_duplicate_rpms(options_.running_version, options_.collapse);
    co_await std::move(op);
    delayed_ = rmm_base::rt::spawn(
        ex_,
        rpm::duplicate_cleanup_task(options_.running_version, options_.delay, options_.collapse));
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> DuplicateCleanupService::stop(std::chrono::milliseconds grace) {
    delayed_.abort();
    auto op = delayed_.join_for(grace);
    (void)co_await std::move(op);
}

}  // namespace rmm_self_update
