// The few operations the store needs of Passphrase, in one place.
#pragma once

#include <string>
#include <string_view>

#include "rmm_credentials/passphrase.hpp"

namespace rmm_credentials::detail {

inline Passphrase make_passphrase(std::string&& text) {
    return Passphrase(std::move(text));
}
inline std::string_view passphrase_view(const Passphrase& p) {
    return p.expose();
}
inline void wipe_passphrase(Passphrase& p) {
    p = Passphrase();
}

}  // namespace rmm_credentials::detail
