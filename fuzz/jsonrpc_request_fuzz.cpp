// libFuzzer target: the input bytes as a JSON-RPC request body, through the service's whole
// request path (parse, dispatch, parameter checks, the command, the envelope), without HTTP.
// A body that is not a JSON object is refused with std::invalid_argument; anything else that
// escapes, or a sanitizer report, is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/setting.h"
#include "daemon/analytics.h"
#include "daemon/component.h"
#include "daemon/daemon.h"
#include "daemon/media_analyzer.h"
#include "utils/log.h"

namespace asio = boost::asio;

namespace {

struct Service {
  std::filesystem::path folder;
  nlohmann::json initial;  // the settings every input starts from
  std::unique_ptr<vorn::conf::Config> conf;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<vorn::daemon::Daemon> daemon;
};
Service* service = nullptr;

void remove_folder() {
  if (!service) return;
  std::error_code ec;
  std::filesystem::remove_all(service->folder, ec);
}

// Inputs may change settings (settings_set); put them back so that each input runs alone and a
// reproducer replays the same way.
void restore_settings() {
  auto& conf = *service->conf;
  for (const auto* setting : conf.get_settings()) {
    auto it = service->initial.find(setting->name());
    if (it != service->initial.end())
      conf.set(setting->name(), *it);
    else if (conf.is_set(setting->name()))
      conf.unset(setting->name());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  service = new Service;
  service->folder = pattern;
  std::atexit(remove_folder);
  // Formatting of every log line still runs (debug level), but nothing is written anywhere.
  vorn::log::configure({.file_path = {}, .console = false, .enabled = true, .verbose = true, .verbose_names = {}});

  // The service is never started: no listener is bound, no component runs. The server lists are
  // empty anyway, so no command can reach past this machine.
  service->initial = {
      {"data_dir", pattern},          {"wallet_dir", pattern},     {"download_dir", pattern},
      {"use_upnp", false},            {"share_usage_data", false}, {"known_dht_nodes", nlohmann::json::array()},
      {"vornum_servers", nlohmann::json::array()}, {"reflector_servers", nlohmann::json::array()},
      {"fixed_peers", nlohmann::json::array()},    {"tracker_servers", nlohmann::json::array()},
  };
  service->conf = std::make_unique<vorn::conf::Config>(service->initial);
  service->io = std::make_unique<asio::io_context>(1);
  service->daemon = std::make_unique<vorn::daemon::Daemon>(*service->conf, *service->io);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      *service->io,
      [&]() -> asio::awaitable<void> {
        try {
          std::string envelope = co_await service->daemon->handle_rpc_body(std::string(body));
          if (envelope.empty()) throw std::logic_error("empty envelope");
        } catch (const std::invalid_argument&) {
          // not a JSON object: refused, as it should be
        }
      },
      [&](std::exception_ptr e) {
        done = true;
        failure = e;
      });
  // Run only until this request is answered: a command may leave background work behind.
  service->io->restart();
  while (!done && service->io->run_one() != 0) {
  }
  if (!done) {
    std::fprintf(stderr, "request never finished: the loop ran out of work\n");
    std::abort();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "request escaped the API path: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "request escaped the API path: non-standard exception\n");
    }
    std::abort();
  }
  restore_settings();
  return 0;
}
