#pragma once
// The root and `start` parsers and the help texts of groups and commands, all generated
// from the settings declarations and the API command table.

#include <string>

#include "conf/arg_parser.h"

namespace vorn::daemon {
class CommandTable;
struct ApiGroup;
}

namespace vorn::cli {

conf::ArgumentParser build_root_parser(const daemon::CommandTable& commands);
conf::ArgumentParser build_start_parser();
std::string group_help(const daemon::CommandTable& commands, const daemon::ApiGroup& group);

}  // namespace vorn::cli
