#include "rmm_credentials/init.hpp"

#include <rmm_base/log.hpp>

namespace rmm_credentials::init {

namespace {
constexpr std::string_view kTarget = "rmm_credentials::init";
}

tl::expected<std::unique_ptr<trait_::CredentialStore>, types::RmmError> init_default(
    const std::filesystem::path& config_dir, const file_store::StoreOptions& options) {
    const std::filesystem::path path = config_dir / "credentials.enc";
    rmm_base::log::info(kTarget,
                        "tpm2 backend disabled at build time; using FileStore (see init docs)",
                        {{"event", "credential.backend_selected"},
                         {"store", "file"},
                         {"reason", "tpm2_feature_not_compiled"}});
    auto store = file_store::FileStore::open(path, options);
    if (!store) {
        return tl::unexpected(
            types::err_credential("no credential backend available: FileStore init failed: " +
                                  store.error().to_string()));
    }
    rmm_base::log::info(kTarget, "credential backend initialised",
                        {{"event", "credential.init"}, {"store", "file"}, {"path", path}});
    return std::unique_ptr<trait_::CredentialStore>(
        std::make_unique<file_store::FileStore>(std::move(*store)));
}

}  // namespace rmm_credentials::init
