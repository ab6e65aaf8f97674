#include <rmm_base/io_error.hpp>

#include <string.h>

namespace rmm_base {

namespace {

// strerror_r comes in two flavours; both are handled.
[[maybe_unused]] const char* pick(int rc, const char* buf) {
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* pick(const char* msg, const char*) {
    return msg;
}

}  // namespace

std::string io_error_text(int err) {
    char buf[256] = {0};
    const char* msg = pick(strerror_r(err, buf, sizeof buf), buf);
    std::string out = (msg && *msg) ? std::string(msg) : "Unknown error " + std::to_string(err);
    out += " (os error ";
    out += std::to_string(err);
    out += ')';
    return out;
}

}  // namespace rmm_base
