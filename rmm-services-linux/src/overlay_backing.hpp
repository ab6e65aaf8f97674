// What backs an object shown through an overlay, for the secret screens of the file
// operations (see overlay_backing.cpp).
#pragma once

#include <functional>
#include <string>

namespace rmm_services_linux::detail {

// Whether an object found for an overlay's object (open at `fd`, an O_PATH descriptor, under
// the path text `shown`) is a protected secret or a directory holding one.
using IsSecret = std::function<bool(int fd, const std::string& shown)>;

// Whether the open object `fd` is refused as an overlay's object: backed in one of the
// overlay's layers by an object `is_secret` refuses, or shown through layers whose paths lead
// elsewhere by now. False for an object on no overlay.
bool overlay_refuses(int fd, const IsSecret& is_secret);

}  // namespace rmm_services_linux::detail
