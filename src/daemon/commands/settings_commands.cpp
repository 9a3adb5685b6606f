#include "conf/config.h"
#include "conf/setting.h"
#include "daemon/commands/commands.h"
#include "daemon/daemon.h"
#include "error/errors.h"

namespace vorn::daemon::commands {

namespace {
const conf::Setting& setting_named(conf::Config& conf, const std::string& key) {
  const conf::Setting* setting = conf.find_setting(key);
  if (!setting) throw error::KeyError("Setting '" + key + "' does not exist.");
  return *setting;
}

boost::asio::awaitable<json> settings_get(Daemon& daemon, const CallArgs&) { co_return daemon.conf().settings_dict(); }

boost::asio::awaitable<json> settings_set(Daemon& daemon, const CallArgs& args) {
  auto& conf = daemon.conf();
  std::string key = args.string("key").value_or("");
  const conf::Setting& setting = setting_named(conf, key);
  json value = args.value("value");
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.empty() && (text.front() == '[' || text.front() == '{')) {
      value = json::parse(text, nullptr, false);
      if (value.is_discarded()) throw error::ValueError("Value for '" + key + "' is not valid JSON: " + text);
    }
  }
  json stored;
  conf.update_config([&] {
    stored = setting.deserialize(value);
    conf.set(key, stored);
  });
  co_return json{{key, stored}};
}

boost::asio::awaitable<json> settings_clear(Daemon& daemon, const CallArgs& args) {
  auto& conf = daemon.conf();
  std::string key = args.string("key").value_or("");
  setting_named(conf, key);
  conf.update_config([&] { conf.unset(key); });
  co_return json{{key, conf.get(key)}};
}
}  // namespace

void add_settings_commands(CommandTable& table) {
  table.add({.name = "settings_get",
             .description = "Get daemon settings",
             .returns = "(dict) Dictionary of daemon settings",
             .handler = settings_get});
  table.add({.name = "settings_set",
             .description = "Set daemon settings",
             .params = {{.name = "key", .help = "name of the setting", .required = true, .positional = true},
                        {.name = "value",
                         .type = ParamType::Any,
                         .help = "value of the setting; text starting with [ or { is read as JSON",
                         .required = true,
                         .positional = true}},
             .returns = "(dict) Updated dictionary of daemon settings",
             .handler = settings_set});
  table.add({.name = "settings_clear",
             .description = "Clear daemon settings",
             .params = {{.name = "key", .help = "name of the setting", .required = true, .positional = true}},
             .returns = "(dict) Updated dictionary of daemon settings",
             .handler = settings_clear});
}

}  // namespace vorn::daemon::commands
