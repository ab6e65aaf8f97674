// The credential store as a service of the daemon. `start` opens the file store of the
// configuration directory, hands it to its owner and reports whether a bootstrap token is
// stored (its length only). A store that cannot be opened is logged and the agent runs in
// degraded mode: `start` still succeeds and nothing is handed over. `stop` does nothing: the
// owner releases the store when it is done with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <rmm_agent_api/service.hpp>

#include "rmm_credentials/file_store.hpp"
#include "rmm_credentials/trait_.hpp"

namespace rmm_credentials {

struct CredentialStoreConfig {
    // Where credentials.enc and cred.key live (the daemon's configuration directory).
    std::filesystem::path config_dir;
    file_store::StoreOptions store_options;
};

class CredentialStoreService final : public rmm_agent_api::Service {
  public:
    // Receives the opened store (once, during a `start` that opened it).
    using StoreSink = std::function<void(std::unique_ptr<trait_::CredentialStore>)>;

    CredentialStoreService(CredentialStoreConfig config, StoreSink sink);

    [[nodiscard]] std::string_view name() const override { return "credential-store"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

  private:
    CredentialStoreConfig config_;
    StoreSink sink_;
};

}  // namespace rmm_credentials
