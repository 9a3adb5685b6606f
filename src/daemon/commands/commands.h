#pragma once
// Each file in this folder adds one family of API commands to the table.

#include "daemon/api_command.h"

namespace vorn::daemon::commands {

void add_service_commands(CommandTable& table);
void add_settings_commands(CommandTable& table);

}  // namespace vorn::daemon::commands
