/*
 * Registers the commands that read, set and clear daemon settings. Set and clear look the key up
 * first and fail with KeyError for one the config does not know. They then hand their change to
 * update_settings, which holds the daemon's settings lock, applies the change through the config,
 * writes the resulting file on the file worker and undoes the change if the write throws. Before
 * that, set turns text starting with [ or { into JSON so the setting can deserialize it.
 */
#include <boost/asio/thread_pool.hpp>

#include "conf/config.h"
#include "conf/json_text.h"
#include "conf/setting.h"
#include "conf/yaml_file.h"
#include "daemon/commands/commands.h"
#include "daemon/daemon.h"
#include "error/errors.h"
#include "utils/async_lock.h"
#include "utils/run_blocking.h"

namespace vorn::daemon::commands {

namespace {
const conf::Setting& setting_named(conf::Config& conf, const std::string& key) {
  const conf::Setting* setting = conf.find_setting(key);
  if (!setting) throw error::KeyError("Setting '" + key + "' does not exist.");
  return *setting;
}

// Makes the changes, then writes the settings file on the file worker (fsync may take long);
// a failed write undoes the changes. One change at a time, so files are written in order.
boost::asio::awaitable<void> update_settings(Daemon& daemon, const std::function<void()>& changes) {
  // The lock is held across the file write too, so a second change waits until the first is on
  // disk or undone.
  auto guard = co_await daemon.settings_lock().lock();
  auto& conf = daemon.conf();
  conf::BaseConfig::Update update = conf.prepare_update(changes);
  // With no path in the prepared update, there is no file to write and the function returns at
  // once.
  if (!update.path()) co_return;
  try {
    // The lambda carries its own copies of path and content onto the file worker.
    auto write = [path = *update.path(), content = update.content()] { conf::write_file_atomically(path, content); };
    co_await utils::run_blocking(daemon.file_worker(), std::move(write));
  } catch (...) {
    // Undo restores the in-memory settings before the error reaches the command's caller.
    conf.undo(update);
    throw;
  }
}

boost::asio::awaitable<json> settings_get(Daemon& daemon, const CallArgs&) { co_return daemon.conf().settings_dict(); }

boost::asio::awaitable<json> settings_set(Daemon& daemon, const CallArgs& args) {
  auto& conf = daemon.conf();
  std::string key = args.string("key").value_or("");
  const conf::Setting& setting = setting_named(conf, key);
  json value = args.value("value");
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only text whose first character is [ or { is tried as JSON. For example, "[1, 2]" becomes a
    // two-element array, while "abc" or "5" stays a string for the setting to deserialize.
    if (!text.empty() && (text.front() == '[' || text.front() == '{')) {
      std::optional<json> parsed;
      try {
        parsed = conf::parse_json_text(text);
      } catch (const error::ValueError& e) {
        throw error::ValueError("Value for '" + key + "': " + e.message());
      }
      // An empty result from the parser is also reported as invalid JSON, showing the value as
      // sent.
      if (!parsed) throw error::ValueError("Value for '" + key + "' is not valid JSON: " + conf::display_value(value));
      value = std::move(*parsed);
    }
  }
  json stored;
  // stored is filled inside the change callback and becomes the reply, so the caller sees the
  // value as the setting deserialized it rather than as it was sent.
  co_await update_settings(daemon, [&] {
    stored = setting.deserialize(value);
    conf.set(key, stored);
  });
  co_return json{{key, stored}};
}

boost::asio::awaitable<json> settings_clear(Daemon& daemon, const CallArgs& args) {
  auto& conf = daemon.conf();
  std::string key = args.string("key").value_or("");
  // Called only so that an unknown key throws; the returned setting is unused.
  setting_named(conf, key);
  co_await update_settings(daemon, [&] { conf.unset(key); });
  // The key is read back after unsetting, so the reply shows whatever value the config gives once
  // the stored setting is gone.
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
