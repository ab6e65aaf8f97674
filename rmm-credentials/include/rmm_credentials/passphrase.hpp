// The secret text type the store takes and hands out.
#pragma once

#include <rmm_common/types/backup.hpp>

namespace rmm_credentials {

using Passphrase = rmm_common::types::backup::Passphrase;

}  // namespace rmm_credentials
