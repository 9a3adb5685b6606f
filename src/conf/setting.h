#pragma once
// Setting declarations: one object per named setting of a settings class. A setting holds no
// value; it checks values being assigned (validate), turns text or loaded values into its
// kind's value (deserialize), says how the value is written to the settings file (serialize)
// and declares its command-line flags (contribute_to_parser).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::conf {

using json = nlohmann::json;
class ArgumentParser;

// Currencies a key fee may be stated in, with their type ("crypto" or "fiat").
struct CurrencyInfo {
  std::string_view code;
  std::string_view type;
};
extern const std::vector<CurrencyInfo> CURRENCIES;
bool is_currency(std::string_view code);

class Setting {
 public:
  Setting(std::string name, std::string doc, json default_value, std::vector<std::string> previous_names = {},
          std::string metavar = {});
  Setting(std::string name, std::string doc);  // default null
  virtual ~Setting();
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const std::string& name() const { return name_; }
  const std::string& doc() const { return doc_; }
  const json& default_value() const { return *default_; }
  const std::vector<std::string>& previous_names() const { return previous_names_; }
  const std::string& metavar() const { return metavar_; }
  std::string cli_name() const;     // "--" + name, '_' -> '-'
  std::string no_cli_name() const;  // "--no-" + the same

  // Type name for help and type display: "str", "int", "float", "bool", "list", "dict".
  virtual std::string_view kind() const = 0;
  // Lists take their command-line value from a repeatable flag (null when never used).
  virtual bool is_list() const { return false; }
  // Read values are expanded ($VAR, then a leading "~").
  virtual bool is_path() const { return false; }

  // Throws error::ValueError with the kind's message (or error::InvalidCurrencyError).
  virtual void validate(const json& value) const = 0;
  // Text or a loaded value -> the kind's value. Throws error::ValueError for what cannot be
  // read as the kind (with the kind's message).
  virtual json deserialize(const json& value) const;
  // Value -> what the settings file holds.
  virtual json serialize(const json& value) const;
  virtual void contribute_to_parser(ArgumentParser& parser) const;

 protected:
  [[noreturn]] void fail(const std::string& message) const;

 private:
  std::string name_;
  std::string doc_;
  std::unique_ptr<json> default_;
  std::vector<std::string> previous_names_;
  std::string metavar_;
};

class String : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "str"; }
  void validate(const json& value) const override;
  // Text unchanged; other scalars (a YAML number or true/false) become their text; null stays
  // null when the default is null, else becomes the empty text.
  json deserialize(const json& value) const override;
};

// "host:port" text (a listener's address): assignments that start-up could not split into a
// host and a port from 0 to 65535 are refused.
class HostPort : public String {
 public:
  using String::String;
  void validate(const json& value) const override;
};

// Text written into HTTP headers: control characters are refused from every source, so that
// no value can add header lines.
class HeaderText : public String {
 public:
  using String::String;
  void validate(const json& value) const override;
  json deserialize(const json& value) const override;
};

class Path : public String {
 public:
  Path(std::string name, std::string doc, std::string default_value = {},
       std::vector<std::string> previous_names = {}, std::string metavar = {});
  bool is_path() const override { return true; }
};

class Integer : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "int"; }
  void validate(const json& value) const override;
  // Integers and decimal text within the 64-bit range; a number with a point only when it is
  // whole and exactly held by a double (4444.0), never a value rounded on its way in.
  json deserialize(const json& value) const override;
};

// A port number: assignments outside 0..65535 are refused, as start-up would refuse them.
class Port : public Integer {
 public:
  using Integer::Integer;
  void validate(const json& value) const override;
};

class Float : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "float"; }
  void validate(const json& value) const override;
  json deserialize(const json& value) const override;
};

class Toggle : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "bool"; }
  void validate(const json& value) const override;
  // Text true/false/yes/no/on/off/1/0 in any case, and the integers 1 and 0, become booleans.
  json deserialize(const json& value) const override;
  void contribute_to_parser(ArgumentParser& parser) const override;
};

class MaxKeyFee : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "dict"; }
  void validate(const json& value) const override;
  json deserialize(const json& value) const override;
  void contribute_to_parser(ArgumentParser& parser) const override;
};

class StringChoice : public String {
 public:
  // Throws error::ValueError for an empty list or a default outside it.
  StringChoice(std::string name, std::string doc, std::vector<std::string> valid_values, std::string default_value,
               std::vector<std::string> previous_names = {}, std::string metavar = {});
  const std::vector<std::string>& valid_values() const { return valid_values_; }
  void validate(const json& value) const override;

 private:
  std::string joined_values() const;
  std::vector<std::string> valid_values_;
};

class ListSetting : public Setting {
 public:
  using Setting::Setting;
  std::string_view kind() const override { return "list"; }
  bool is_list() const override { return true; }
  void validate(const json& value) const override;
  void contribute_to_parser(ArgumentParser& parser) const override;
};

// A list of (host, port) pairs, written as "host:port" texts.
class Servers : public ListSetting {
 public:
  using ListSetting::ListSetting;
  void validate(const json& value) const override;
  // Keeps the "host:port" texts of a list (a text is first split into a list, see
  // split_list_text) with exactly one ':' and a port in 0..65535; drops the rest.
  json deserialize(const json& value) const override;
  json serialize(const json& value) const override;
};

class Strings : public ListSetting {
 public:
  using ListSetting::ListSetting;
  void validate(const json& value) const override;
  // A list stays a list (numbers and booleans in it become text); a text is split (see
  // split_list_text); null is the empty list.
  json deserialize(const json& value) const override;
};

// How list settings are written as one text (environment): a JSON list when the text starts
// with '[', else comma-separated items, blanks around items trimmed and empty items dropped.
// nullopt when a '['-text is not a JSON list; error::ValueError when it nests deeper than
// kMaxSettingJsonDepth.
std::optional<json> split_list_text(std::string_view text);

// host and port of "host:port" text: host before the first ':', decimal port 0..65535 after it.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// A value as text in messages: text itself, anything else as compact JSON; cut to a sane length.
std::string display_value(const json& value);

}  // namespace vorn::conf
