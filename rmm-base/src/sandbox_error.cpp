#include <rmm_base/sandbox/error.hpp>

namespace rmm_base::sandbox {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Policy:
            return "policy: " + detail;
        case Kind::Cgroup:
            return "cgroup: " + detail;
        case Kind::Spawn:
            return "spawn: " + detail;
    }
    return detail;
}

}  // namespace rmm_base::sandbox
