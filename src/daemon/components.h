#pragma once
// The service's component classes by name. Subsystems add theirs here as they arrive.

#include <map>
#include <string>

#include "daemon/component.h"

namespace vorn::daemon {

std::map<std::string, ComponentFactory> default_components();

}  // namespace vorn::daemon
