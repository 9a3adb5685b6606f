#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vorn::daemon {

constexpr const char* VORNNET_VERSION = "0.113.0";

// Description of the host for `version` and the start-up log.
nlohmann::json build_platform_info();

}  // namespace vorn::daemon
