// libFuzzer target: the input bytes as a JSON-RPC request body, through the service's whole
// request path (parse, dispatch, parameter checks, the command, the envelope), without HTTP.
// A body that is not a JSON object is refused with std::invalid_argument; anything else that
// escapes, or a sanitizer report, is a finding. So are an answer whose dispatch error message
// is not short however many parameters were sent, a log line longer than the cap, and a line
// of the API's logger holding a control character (a caller forging lines or escapes).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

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

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Every log line, formatted as in the log file, checked against the bounds.
class CheckingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    if (text.size() > vorn::log::kMaxMessageBytes + 256) finding("a log line of " + std::to_string(text.size()) + " bytes");
    std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    if (logger == "vorn.daemon.api") {
      for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) finding("a control character in an API log line");
    }
  }
  void flush_() override {}
};

// Dispatch errors name what was wrong in a few lines, never by echoing the whole request.
void check_envelope(const std::string& envelope) {
  auto parsed = nlohmann::json::parse(envelope, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) finding("an envelope that is not a JSON object");
  auto error = parsed.find("error");
  if (error == parsed.end()) return;
  int code = error->value("code", 0);
  if ((code == -32601 || code == -32602) && error->value("message", "").size() > 4096)
    finding("a dispatch error message of " + std::to_string(error->value("message", "").size()) + " bytes");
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
  // Every log line is formatted and checked (debug level), but written nowhere.
  vorn::log::configure({.file_path = {},
                        .console = false,
                        .enabled = true,
                        .verbose = true,
                        .verbose_names = {},
                        .sinks = {std::make_shared<CheckingSink>()}});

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
          check_envelope(envelope);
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
