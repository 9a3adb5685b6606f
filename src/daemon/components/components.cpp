#include "daemon/components/components.h"

namespace vorn::daemon {

std::map<std::string, ComponentFactory> default_components() { return {}; }

}  // namespace vorn::daemon
