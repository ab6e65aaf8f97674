#include "rmm_credentials/store_service.hpp"

#include <cstdint>

#include <rmm_base/log.hpp>

#include "rmm_credentials/init.hpp"

namespace rmm_credentials {
namespace {

namespace log = rmm_base::log;

// The daemon's start-up lines keep the daemon's target.
constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";
constexpr std::string_view kBootstrapTokenName = "bootstrap_token";

}  // namespace

CredentialStoreService::CredentialStoreService(CredentialStoreConfig config, StoreSink sink)
    : config_(std::move(config)), sink_(std::move(sink)) {}

boost::asio::awaitable<tl::expected<void, std::string>> CredentialStoreService::start() {
    auto init = init::init_default(config_.config_dir, config_.store_options);
    if (!init) {
        log::error(kTarget, "credential backend init failed; daemon will run in degraded mode",
                   {{"event", "daemon.credentials_failed"}, {"reason", init.error().to_string()}});
        co_return tl::expected<void, std::string>{};
    }
    std::unique_ptr<trait_::CredentialStore> store = std::move(*init);
    log::info(kTarget, "credential backend online",
              {{"event", "daemon.credentials_ready"}, {"store", types::to_text(store->kind())}});
    {
        auto token = store->load(kBootstrapTokenName);
        if (token) {
            log::info(kTarget, "bootstrap token loaded (value redacted)",
                      {{"event", "daemon.bootstrap_token_present"},
                       {"len_bytes", static_cast<std::uint64_t>(token->expose().size())}});
        } else {
            log::warn(
                kTarget, "no bootstrap token yet \u2014 run `veltrane-agent-server enroll`",
                {{"event", "daemon.bootstrap_missing"}, {"reason", token.error().to_string()}});
        }
        // The loaded secret is wiped when `token` goes out of scope.
    }
    if (sink_) sink_(std::move(store));
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> CredentialStoreService::stop(std::chrono::milliseconds) {
    co_return;
}

}  // namespace rmm_credentials
