#include "build_settings.hpp"

#ifndef VELTRANE_TLS_PIN_1
#define VELTRANE_TLS_PIN_1 ""
#endif
#ifndef VELTRANE_TLS_PIN_2
#define VELTRANE_TLS_PIN_2 ""
#endif
#ifndef VELTRANE_TLS_PIN_3
#define VELTRANE_TLS_PIN_3 ""
#endif
#ifndef VELTRANE_CONTROL_PLANE_HOST
#define VELTRANE_CONTROL_PLANE_HOST ""
#endif
#ifndef VELTRANE_MAKER_DOMAIN
#define VELTRANE_MAKER_DOMAIN ""
#endif

namespace rmm_nats_transport::build_settings {

std::array<std::string_view, 3> pin_texts() noexcept {
    return {VELTRANE_TLS_PIN_1, VELTRANE_TLS_PIN_2, VELTRANE_TLS_PIN_3};
}
std::string_view control_plane_host() noexcept {
    return VELTRANE_CONTROL_PLANE_HOST;
}
std::string_view maker_domain() noexcept {
    return VELTRANE_MAKER_DOMAIN;
}

}  // namespace rmm_nats_transport::build_settings
