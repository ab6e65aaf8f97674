// Building the credential store for a configuration directory.
#pragma once

#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

#include "rmm_credentials/file_store.hpp"
#include "rmm_credentials/trait_.hpp"

namespace rmm_credentials::init {

// The file store on `config_dir`/credentials.enc, as an owned CredentialStore.
[[nodiscard]] tl::expected<std::unique_ptr<trait_::CredentialStore>, types::RmmError> init_default(
    const std::filesystem::path& config_dir, const file_store::StoreOptions& options = {});

}  // namespace rmm_credentials::init
