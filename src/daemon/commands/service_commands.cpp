/*
 * Registers the stop, version and status commands, each a coroutine that takes the daemon and
 * ignores its call arguments. stop asks the daemon to exit and then answers, version returns the
 * daemon's platform information, and status builds its reply from the component manager and then
 * awaits each component's own status in turn.
 */
#include "conf/config.h"
#include "daemon/commands/commands.h"
#include "daemon/component.h"
#include "daemon/daemon.h"
#include "daemon/media_analyzer.h"
#include "utils/log.h"

namespace vorn::daemon::commands {

namespace {
boost::asio::awaitable<json> stop(Daemon& daemon, const CallArgs&) {
  VLOG_INFO(log::get("vorn.daemon"), "Shutting down vornnet daemon");
  daemon.request_exit();
  co_return "Shutting down";
}

boost::asio::awaitable<json> version(Daemon& daemon, const CallArgs&) { co_return daemon.platform_info(); }

boost::asio::awaitable<json> status(Daemon& daemon, const CallArgs&) {
  auto& manager = daemon.component_manager();
  json startup_status = json::object();
  bool all_running = true;
  for (const auto& [name, running] : manager.get_components_status()) {
    startup_status[name] = running;
    // is_running is true only when every listed component is running; with no components at all it
    // stays true.
    all_running = all_running && running;
  }
  json result = {
      {"installation_id", daemon.installation_id()},
      {"is_running", all_running},
      {"skipped_components", manager.skip_components()},
      {"startup_status", std::move(startup_status)},
  };
  // The ffmpeg_status key appears only when the media analyzer has a cached status, so callers
  // must allow for its absence.
  if (auto ffmpeg = daemon.media_analyzer().cached_status()) result["ffmpeg_status"] = *ffmpeg;
  // Components are awaited one after another, not concurrently. A null or empty status adds no
  // key. A status is stored under the component's name, so a component with the same name as a
  // fixed key would replace that key.
  for (const auto& component : manager.components()) {
    json component_status = co_await component->get_status();
    if (!component_status.is_null() && !component_status.empty())
      result[component->component_name()] = std::move(component_status);
  }
  co_return result;
}
}  // namespace

void add_service_commands(CommandTable& table) {
  table.add({.name = "stop",
             .description = "Stop vornnet",
             .returns = "(string) Shutdown message",
             .handler = stop});
  table.add({.name = "version",
             .description = "Get vornnet version information",
             .returns = "(dict) Platform information: processor, platform, os_release, os_system, vornnet_version, "
                        "version, build, distro, desktop",
             .handler = version});
  table.add({.name = "status",
             .description = "Get daemon status",
             .returns = "(dict) installation_id, is_running, skipped_components, startup_status, ffmpeg_status and "
                        "the status of each running component",
             .handler = status});
}

}  // namespace vorn::daemon::commands
