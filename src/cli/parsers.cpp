/*
 * Builds the command line's argument parsers and help texts from the API command table and the
 * settings' own parser contributions. The root listing shows `start` first, then every group and
 * every ungrouped command; grouped commands appear only in their group's text from group_help.
 * Each listing shows just the first line of a command's description.
 */
#include "cli/parsers.h"

#include "conf/config.h"
#include "daemon/api_command.h"

namespace vorn::cli {

namespace {
// Without a newline find returns npos and the whole text is kept.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
}  // namespace

conf::ArgumentParser build_root_parser(const daemon::CommandTable& commands) {
  conf::ArgumentParser parser("vornnet", "An interface to the VORN Network.");
  parser.add_option({.flags = {"-v", "--version"}, .action = conf::ArgAction::store_true,
                     .help = "Show vornnet version and exit."});
  conf::CLIConfig::contribute_to_parser(parser);
  // Only the usage text names COMMAND; run reads the command and its arguments from the parse's
  // remaining words.
  parser.set_positional_usage("COMMAND ...");
  std::vector<conf::HelpRow> grouped, plain;
  plain.push_back({"start", "Start VORN Network interface."});
  for (const auto& group : commands.groups()) grouped.push_back({group.name, group.description});
  for (const auto* command : commands.commands_in_cli_order())
    if (!command->group()) plain.push_back({command->name, first_line(command->description)});
  parser.add_section("Grouped Commands", std::move(grouped));
  parser.add_section("Commands", std::move(plain));
  parser.set_epilog("Run 'vornnet COMMAND --help' for more information on a command or group.");
  return parser;
}

conf::ArgumentParser build_start_parser() {
  conf::ArgumentParser parser("vornnet start", "Start VORN Network interface.");
  // A fixed usage line replaces the generated one, which would list every setting.
  parser.set_usage("vornnet start [--config FILE] [--data-dir DIR] [--wallet-dir DIR] [--download-dir DIR] ...");
  parser.add_option({.flags = {"--quiet"}, .action = conf::ArgAction::store_true, .help = "Disable all console output."});
  parser.add_option({.flags = {"--no-logging"}, .action = conf::ArgAction::store_true,
                     .help = "Disable all logging of any kind."});
  // A bare --verbose stores an empty list, which set_up_logging still treats as verbose on.
  parser.add_option({.flags = {"--verbose"}, .nargs = conf::Nargs::zero_or_more, .metavar = "LOGGER",
                     .help = "Show debug output: for the program's own loggers, or only for the named loggers."});
  parser.add_option({.flags = {"--initial-headers"}, .metavar = "FILE",
                     .help = "Specify path to initial blockchain headers, faster than downloading them on first "
                             "run."});
  // Settings options follow the start-only flags.
  conf::Config::contribute_to_parser(parser);
  parser.set_epilog("Run 'vornnet COMMAND --help' for more information on a command or group.");
  return parser;
}

std::string group_help(const daemon::CommandTable& commands, const daemon::ApiGroup& group) {
  // The parser here only formats the help text; it is never used to parse.
  conf::ArgumentParser parser("vornnet " + group.name, group.description);
  parser.set_positional_usage("COMMAND ...");
  std::vector<conf::HelpRow> rows;
  for (const auto* command : commands.commands_in_cli_order())
    if (command->group() == group.name) rows.push_back({command->short_name(), first_line(command->description)});
  parser.add_section("Commands", std::move(rows));
  parser.set_epilog("Run 'vornnet " + group.name + " COMMAND --help' for more information on a command.");
  return parser.format_help();
}

}  // namespace vorn::cli
