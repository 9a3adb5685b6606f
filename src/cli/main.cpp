/*
 * Entry point of the command-line program: it parses global options, resolves the command or
 * group, builds the configuration, makes sure its folders are writable, then either runs the
 * service for `start` or sends one API call. An unknown command or a bad start option is rejected
 * before the configuration is built, so such a typo creates no folders. Errors reported through
 * usage_error exit with 2; help, version and a printed group or root listing exit with 0.
 */
#include "cli/main.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/parsers.h"
#include "cli/run_daemon.h"
#include "cli/usage.h"
#include "conf/config.h"
#include "daemon/api_command.h"
#include "daemon/platform_info.h"
#include "error/errors.h"

namespace vorn::cli {

namespace {
using json = nlohmann::json;

// The three folders must exist and be writable before anything else happens.
bool ensure_directories(const conf::Config& conf) {
  // Empty paths are skipped; create_directories reports no error when a folder already exists, and
  // access then checks that it is writable.
  for (const std::string& dir : {conf.data_dir(), conf.download_dir(), conf.wallet_dir()}) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::access(dir.c_str(), W_OK) != 0) {
      std::cerr << "The following directory is not writable: " << dir << std::endl;
      return false;
    }
  }
  return true;
}

// Top-level keys of values overwrite those of the same name in target.
void merge_into(json& target, const json& values) {
  for (auto it = values.begin(); it != values.end(); ++it) target[it.key()] = it.value();
}

int usage_error(const conf::ArgumentParser& parser, const std::string& message) {
  std::cerr << parser.format_help() << "\n" << parser.prog() << ": error: " << message << std::endl;
  return 2;
}

// "--" ends the scan, so in `get -- --help` the flag is passed on as a parameter.
bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int run_command(const conf::Config& conf, const daemon::ApiCommand& command, const std::vector<std::string>& args) {
  const auto& table = daemon::api_commands();
  const daemon::ApiCommand* target = &command;
  // A replacement missing from the table leaves the deprecated command itself in use.
  if (command.replaced_by) {
    if (auto* replacement = table.find(*command.replaced_by)) {
      std::cout << command.name << " is deprecated, using " << replacement->name << "." << std::endl;
      target = replacement;
    }
  }
  std::string usage = target->usage();
  if (wants_help(args)) {
    std::cout << usage;
    return 0;
  }
  json params;
  try {
    // A mismatch prints the command's usage to stdout and exits with 1, not 2.
    params = command_parameters(usage, args);
  } catch (const UsageMismatch& e) {
    std::cout << e.usage << std::endl;
    return 1;
  }
  return send_and_print(conf, target->name, params);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& table = daemon::api_commands();
  auto root = build_root_parser(table);
  conf::ParseResult parsed;
  try {
    // Abbreviations are off here but on for the start parser below.
    parsed = root.parse(args, /*allow_abbrev=*/false);
  } catch (const conf::ArgumentError& e) {
    return usage_error(root, e.what());
  }
  if (parsed.values.value("help", false)) {
    std::cout << root.format_help();
    return 0;
  }
  json arguments = parsed.values;
  const auto& rest = parsed.remaining;
  std::string command_name = rest.empty() ? "" : rest[0];
  // With zero or one leftover words command_args is empty.
  std::vector<std::string> command_args(rest.size() > 1 ? rest.begin() + 1 : rest.end(), rest.end());

  // Resolve what was asked for before touching anything, so bad input costs nothing.
  json start_options = json::object();
  const daemon::ApiCommand* command = nullptr;
  const daemon::ApiGroup* group = nullptr;
  auto start_parser = build_start_parser();
  if (command_name == "start") {
    try {
      auto start = start_parser.parse(command_args, /*allow_abbrev=*/true);
      if (!start.remaining.empty())
        return usage_error(start_parser, "unrecognized arguments: " + start.remaining.front());
      start_options = start.values;
      merge_into(arguments, start.values);
    } catch (const conf::ArgumentError& e) {
      return usage_error(start_parser, e.what());
    }
  } else if (!command_name.empty()) {
    group = table.find_group(command_name);
    if (group) {
      // A group given no subcommand, or a help flag, leaves command null so the group's help is
      // printed further down.
      if (!command_args.empty() && command_args[0] != "--help" && command_args[0] != "-h") {
        // The whole table is scanned with no break, so the last match wins.
        for (const auto& [name, c] : table.commands())
          if (c.group() == group->name && c.short_name() == command_args[0]) command = &c;
        if (!command)
          return usage_error(root, "argument COMMAND: invalid choice: '" + command_args[0] + "'");
        command_args.erase(command_args.begin());
      }
    } else {
      command = table.find(command_name);
      // A grouped command cannot be called by its full name at the top level; it is only reached
      // through its group.
      if (!command || command->group())
        return usage_error(root, "argument COMMAND: invalid choice: '" + command_name + "'");
    }
  }

  std::unique_ptr<conf::Config> conf;
  try {
    conf = conf::Config::create_from_arguments(arguments);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // The folders are checked before --version is answered, so even that needs writable folders.
  if (!ensure_directories(*conf)) return 1;

  if (arguments.value("version", false)) {
    std::cout << "vornnet " << daemon::VORNNET_VERSION << std::endl;
    return 0;
  }
  if (command_name == "start") {
    if (start_options.value("help", false)) {
      std::cout << start_parser.format_help();
      return 0;
    }
    try {
      // Headers are copied before the service starts so it finds them on its first run.
      if (auto it = start_options.find("initial_headers"); it != start_options.end() && it->is_string())
        copy_initial_headers(*conf, it->get<std::string>());
    } catch (const std::exception& e) {
      std::cerr << "Could not copy the initial headers: " << e.what() << std::endl;
      return 1;
    }
    return run_daemon(*conf, start_options);
  }
  if (command) return run_command(*conf, *command, command_args);
  if (group) {
    std::cout << group_help(table, *group);
    return 0;
  }
  // With no command given, the root help is printed and the status is 0.
  std::cout << root.format_help();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  // Whatever a setting, a file or an answer holds, the client ends with a message, never an abort.
  try {
    return run(argc, argv);
  } catch (const error::Error& e) {
    std::cerr << e.message() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  return 1;
}

}  // namespace vorn::cli
