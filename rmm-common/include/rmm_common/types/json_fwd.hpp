// The JSON document tree the shared records serialise into (members sorted by name).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace rmm_common::types {

using JsonTree = nlohmann::json;

}  // namespace rmm_common::types
