#pragma once
// The running service's component classes by name, handed to the daemon at start-up.

#include <map>
#include <string>

#include "daemon/component.h"

namespace vorn::daemon {

std::map<std::string, ComponentFactory> default_components();

}  // namespace vorn::daemon
