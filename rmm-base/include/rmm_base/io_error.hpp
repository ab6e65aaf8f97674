// The one display form of an operating-system error: "<message> (os error N)".
#pragma once

#include <string>

namespace rmm_base {

// "No such file or directory (os error 2)". Thread-safe.
std::string io_error_text(int err);

}  // namespace rmm_base
