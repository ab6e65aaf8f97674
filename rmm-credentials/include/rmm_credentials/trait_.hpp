// The abstract credential store that callers hold through an owning pointer.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "rmm_credentials/passphrase.hpp"
#include "rmm_credentials/types.hpp"

namespace rmm_credentials::trait_ {

using types::RmmError;
using types::StoreKind;

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The secret stored under `name`.
    [[nodiscard]] virtual tl::expected<Passphrase, RmmError> load(std::string_view name) = 0;
    // Seals and saves `value` under `name`, replacing an earlier entry of that name. The
    // value is consumed and wiped whatever the outcome.
    [[nodiscard]] virtual tl::expected<void, RmmError> store(std::string_view name,
                                                             Passphrase value) = 0;
    // Makes a new random 32-character secret, stores it under `name` and returns it.
    [[nodiscard]] virtual tl::expected<Passphrase, RmmError> rotate(std::string_view name) = 0;
    virtual StoreKind kind() const = 0;
};

}  // namespace rmm_credentials::trait_
