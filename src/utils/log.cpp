#include "utils/log.h"

#include <map>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorn::log {
namespace {

constexpr std::size_t kMaxLogFileBytes = 2097152;
constexpr std::size_t kKeptLogFiles = 5;

// Level names as log readers expect them: upper case, padded to 8.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE   "; break;
      case spdlog::level::debug: name = "DEBUG   "; break;
      case spdlog::level::info: name = "INFO    "; break;
      case spdlog::level::warn: name = "WARNING "; break;
      case spdlog::level::err: name = "ERROR   "; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET  "; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n:%#: %v");
  return f;
}

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  Options options;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  spdlog::level::level_enum level_for(std::string_view name) const {
    if (!options.enabled) return spdlog::level::off;
    if (!options.verbose) return spdlog::level::info;
    if (options.verbose_names.empty()) return spdlog::level::debug;
    for (const auto& wanted : options.verbose_names) {
      // A name covers its descendants: "vorn.dht" covers "vorn.dht.node".
      if (name == wanted || (name.size() > wanted.size() && name.substr(0, wanted.size()) == wanted &&
                             name[wanted.size()] == '.'))
        return spdlog::level::debug;
    }
    return spdlog::level::info;
  }

  void apply(spdlog::logger& logger) {
    logger.sinks() = sinks;
    logger.set_level(level_for(logger.name()));
    logger.set_formatter(make_formatter());
    logger.flush_on(spdlog::level::warn);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name));
  r.apply(*logger);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void configure(const Options& options) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.options = options;
  r.sinks.clear();
  if (options.enabled) {
    if (!options.file_path.empty())
      r.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(options.file_path, kMaxLogFileBytes,
                                                                               kKeptLogFiles));
    if (options.console) r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  for (auto& [name, logger] : r.loggers) r.apply(*logger);
}

void shutdown() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) {
    logger->flush();
    logger->sinks().clear();
  }
  r.sinks.clear();
}

}  // namespace vorn::log
