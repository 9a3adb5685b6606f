/*
 * Binds call parameters, renders usage text and holds the command table. CallArgs matches a call's
 * positional and named values to a command's declared parameters and offers typed reads that throw
 * error::ValueError on a wrong type. ApiCommand derives its group, short name and docopt-style
 * usage from its name and parameters. CommandTable keeps groups in insertion order and commands
 * sorted by name, and exports both as the API definitions.
 */
#include "daemon/api_command.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "error/errors.h"

namespace vorn::daemon {

std::string_view param_type_name(ParamType type) {
  switch (type) {
    case ParamType::String: return "str";
    case ParamType::Integer: return "int";
    case ParamType::Float: return "float";
    case ParamType::Boolean: return "bool";
    case ParamType::List: return "list";
    case ParamType::Dict: return "dict";
    case ParamType::Any: return "any";
  }
  return "any";
}

// Positional values bind to declared parameters in order and surplus ones stay unbound; a named
// value then overrides a positional binding of the same name, and undeclared names go to extra_.
// given_ is taken before defaults fill in, so has() ignores defaults, and a missing required
// parameter stays unbound. With params a and b (default 5), positional [1] and named {c: 2}: bound
// is a=1, b=5; given is a; extra is c=2.
CallArgs::CallArgs(const std::vector<ApiParam>& params, json positional, json named)
    : positional_(std::move(positional)), named_(std::move(named)), bound_(json::object()), extra_(json::object()) {
  std::size_t i = 0;
  for (const auto& p : params) {
    if (i < positional_.size()) {
      bound_[p.name] = positional_[i++];
    }
  }
  for (auto it = named_.begin(); it != named_.end(); ++it) {
    bool declared = std::any_of(params.begin(), params.end(), [&](const ApiParam& p) { return p.name == it.key(); });
    if (declared)
      bound_[it.key()] = it.value();
    else
      extra_[it.key()] = it.value();
  }
  for (auto it = bound_.begin(); it != bound_.end(); ++it) given_.push_back(it.key());
  for (const auto& p : params) {
    if (!bound_.contains(p.name) && !p.required) bound_[p.name] = p.default_value;
  }
}

bool CallArgs::has(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

const json& CallArgs::value(std::string_view name) const {
  // A function-local null lets a reference be returned for unbound names.
  static const json null_value;
  auto it = bound_.find(std::string(name));
  return it == bound_.end() ? null_value : *it;
}

std::optional<std::string> CallArgs::string(std::string_view name) const {
  const json& v = value(name);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw error::ValueError("Parameter '" + std::string(name) + "' must be a string.");
  return v.get<std::string>();
}

std::optional<std::int64_t> CallArgs::integer(std::string_view name) const {
  const json& v = value(name);
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    // Unsigned values above the int64 maximum are rejected before conversion; a float such as 3.0
    // is refused below even when whole.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      throw error::ValueError("Parameter '" + std::string(name) + "' is out of range for a 64-bit integer.");
    return v.get<std::int64_t>();
  }
  if (v.is_number_float())
    throw error::ValueError("Parameter '" + std::string(name) + "' must be an integer within 64-bit range.");
  throw error::ValueError("Parameter '" + std::string(name) + "' must be an integer.");
}

std::optional<double> CallArgs::number(std::string_view name) const {
  const json& v = value(name);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) throw error::ValueError("Parameter '" + std::string(name) + "' must be a number.");
  // Integers are accepted too and converted to double.
  return v.get<double>();
}

bool CallArgs::boolean(std::string_view name) const {
  const json& v = value(name);
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw error::ValueError("Parameter '" + std::string(name) + "' must be true or false.");
  return v.get<bool>();
}

json CallArgs::extra() const { return extra_; }

namespace {
bool has_no_group(std::string_view name) {
  // Names without an underscore, plus these two listed names, have no group.
  return name.find('_') == std::string_view::npos || name == "routing_table_get" || name == "ffmpeg_find";
}

// One parameter's part of the usage pattern.
std::string usage_element(const ApiParam& p) {
  // For a parameter named uri: a flag gives [--uri]; a required positional gives (<uri> |
  // --uri=<uri>); a required named one is bare --uri=<uri>; optional ones are bracketed; list
  // parameters add ... to each form.
  std::string option = "--" + p.name;
  if (p.flag) return "[" + option + "]";
  std::string valued = option + "=<" + p.name + ">";
  std::string positional = "<" + p.name + ">";
  if (p.list) {
    valued += "...";
    positional += "...";
  }
  std::string body = p.positional ? positional + " | " + valued : valued;
  if (p.required) return p.positional ? "(" + body + ")" : body;
  return "[" + body + "]";
}

std::string option_line(const ApiParam& p) {
  std::string option = "--" + p.name;
  if (!p.flag) option += "=<" + p.name + ">";
  std::string line = "    " + option;
  // Pads the option to 28 columns; longer options get only the two spaces that follow.
  line += std::string(option.size() < 28 ? 28 - option.size() : 0, ' ');
  // Flags always show as bool whatever their declared type.
  line += "  : (" + std::string(param_type_name(p.flag ? ParamType::Boolean : p.type)) + ") " + p.help;
  return line;
}
}  // namespace

std::optional<std::string> ApiCommand::group() const {
  if (has_no_group(name)) return std::nullopt;
  // The group is the text before the first underscore and the short name the text after it:
  // wallet_balance gives wallet and balance.
  return name.substr(0, name.find('_'));
}

std::string ApiCommand::short_name() const {
  if (has_no_group(name)) return name;
  return name.substr(name.find('_') + 1);
}

std::string ApiCommand::usage() const {
  std::string text = description;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n\nUsage:\n    " + name;
  // Continuation lines keep long patterns readable; the pattern ends at the blank line.
  std::size_t line_length = 4 + name.size();
  for (const auto& p : params) {
    std::string element = usage_element(p);
    // Wraps when the next element would pass column 100, continuing at an indent of 8; an element
    // longer than the limit still goes alone on its new line.
    if (line_length + 1 + element.size() > 100) {
      text += "\n        ";
      line_length = 8;
    } else {
      text += " ";
      line_length += 1;
    }
    text += element;
    line_length += element.size();
  }
  text += "\n\nOptions:\n";
  for (const auto& p : params) text += option_line(p) + "\n";
  text += "\nReturns:\n    " + (returns.empty() ? std::string("(dict)") : returns) + "\n";
  return text;
}

void CommandTable::add_group(ApiGroup group) { groups_.push_back(std::move(group)); }

void CommandTable::add(ApiCommand command) {
  // Groups must be added before their commands; a later command with the same name replaces the
  // earlier one.
  if (auto group = command.group(); group && !find_group(*group))
    throw std::logic_error("Group " + *group + " does not have doc string for command " + command.name + ".");
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const ApiCommand* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

const ApiGroup* CommandTable::find_group(std::string_view name) const {
  for (const auto& g : groups_)
    if (g.name == name) return &g;
  return nullptr;
}

std::vector<const ApiCommand*> CommandTable::commands_in_cli_order() const {
  std::vector<const ApiCommand*> out;
  // Absent leading commands are skipped; the rest follow in map order, by name.
  for (std::string_view first : {"stop", "get", "publish", "resolve"})
    if (auto* c = find(first)) out.push_back(c);
  for (const auto& [name, command] : commands_)
    if (name != "stop" && name != "get" && name != "publish" && name != "resolve") out.push_back(&command);
  return out;
}

json CommandTable::api_definitions() const {
  json groups = json::object();
  for (const auto& g : groups_) groups[g.name] = g.description;
  auto record = [](const ApiCommand& c) {
    json r = {{"api_method_name", c.name}, {"name", c.short_name()}, {"doc", c.usage()}};
    auto group = c.group();
    r["group"] = group ? json(*group) : json(nullptr);
    return r;
  };
  json commands = json::object();
  for (const auto& [name, command] : commands_) {
    json r = record(command);
    if (command.replaced_by) {
      // A replacement that is not in the table leaves replaced_by out of the record.
      if (auto* replacement = find(*command.replaced_by)) r["replaced_by"] = record(*replacement);
    }
    commands[name] = std::move(r);
  }
  return {{"groups", std::move(groups)}, {"commands", std::move(commands)}};
}

}  // namespace vorn::daemon
