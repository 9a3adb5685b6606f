#pragma once
// The one table of API commands. Each command is declared once: name, parameters,
// gate, usage text and handler. Dispatch, the parameter check, the API definitions
// and the command-line client all read this table.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn::daemon {

using json = nlohmann::json;
class Daemon;

enum class ParamType { String, Integer, Float, Boolean, List, Dict, Any };
std::string_view param_type_name(ParamType type);

struct ApiParam {
  std::string name;
  ParamType type = ParamType::String;
  std::string help;
  bool required = false;
  json default_value;       // used when not required and not given; null by default
  bool positional = false;  // the usage text also accepts it without --name=
  bool list = false;        // repeatable on the command line
  bool flag = false;        // boolean given as a bare option on the command line
  bool secret = false;      // never logged or echoed in error data (besides the always-secret names)
};

// Parameters of one call, after binding positional and named values to the declaration.
class CallArgs {
 public:
  CallArgs(const std::vector<ApiParam>& params, json positional, json named);

  const json& args() const { return positional_; }   // as the caller sent them
  const json& kwargs() const { return named_; }      // as the caller sent them
  bool has(std::string_view name) const;              // given by the caller (not a default)
  const json& value(std::string_view name) const;     // bound value, default, or null

  // Typed reads; a value of the wrong type or out of range fails with a clear message.
  std::optional<std::string> string(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  bool boolean(std::string_view name) const;  // null counts as false
  // Named parameters that are not declared (for commands that accept extra ones).
  json extra() const;

 private:
  json positional_;
  json named_;
  json bound_;  // name -> value
  json extra_;
  std::vector<std::string> given_;
};

using CommandHandler = std::function<boost::asio::awaitable<json>(Daemon&, const CallArgs&)>;

struct ApiCommand {
  std::string name;         // full command name
  std::string description;  // free text; its first line is the command-line help line
  std::vector<ApiParam> params;
  bool accepts_extra_params = false;
  std::vector<std::string> required_components;
  std::vector<std::string> conditions;
  std::string returns;                // "Returns:" section of the usage text
  std::optional<std::string> replaced_by;  // deprecated command's replacement
  CommandHandler handler;

  std::optional<std::string> group() const;  // null for commands that have none
  std::string short_name() const;            // name within its group
  std::string usage() const;                 // the usage text (docopt grammar)
};

struct ApiGroup {
  std::string name;
  std::string description;
};

class CommandTable {
 public:
  void add_group(ApiGroup group);
  void add(ApiCommand command);

  const ApiCommand* find(std::string_view name) const;
  const std::vector<ApiGroup>& groups() const { return groups_; }
  const ApiGroup* find_group(std::string_view name) const;
  // Commands in the order the command line adds them: stop, get, publish, resolve, then by name.
  std::vector<const ApiCommand*> commands_in_cli_order() const;
  const std::map<std::string, ApiCommand, std::less<>>& commands() const { return commands_; }

  // {"groups": {name: description}, "commands": {name: record}}; records hold
  // api_method_name, name, group, doc and, when deprecated, replaced_by.
  json api_definitions() const;

 private:
  std::vector<ApiGroup> groups_;
  std::map<std::string, ApiCommand, std::less<>> commands_;
};

// The service's command table, built once.
const CommandTable& api_commands();

}  // namespace vorn::daemon
