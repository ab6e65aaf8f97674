// Deployment values fixed at build time (see CMakeLists.txt). Private to the component.
#pragma once

#include <array>
#include <string_view>

namespace rmm_nats_transport::build_settings {

std::array<std::string_view, 3> pin_texts() noexcept;
std::string_view control_plane_host() noexcept;
std::string_view maker_domain() noexcept;

}  // namespace rmm_nats_transport::build_settings
