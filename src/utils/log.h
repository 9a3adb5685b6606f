#pragma once
// Named loggers under "vorn" ("vorn.daemon", "vorn.conf", ...), sharing one set of sinks.
// Use the VLOG_* macros so the line number reaches the log line.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace vorn::log {

// The logger of that name; created on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view name);

struct Options {
  std::string file_path;                  // rotating file; empty for none
  bool console = true;                    // standard error
  bool enabled = true;                    // false: nothing is logged anywhere
  bool verbose = false;                   // --verbose given
  std::vector<std::string> verbose_names; // --verbose NAME...: only those loggers at debug
};

// Sets sinks and levels for every logger, existing and future.
void configure(const Options& options);
// Flushes and drops the sinks (end of process).
void shutdown();

}  // namespace vorn::log

#define VLOG_AT(logger, level, ...) \
  (logger)->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define VLOG_DEBUG(logger, ...) VLOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define VLOG_INFO(logger, ...) VLOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define VLOG_WARNING(logger, ...) VLOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define VLOG_ERROR(logger, ...) VLOG_AT(logger, spdlog::level::err, __VA_ARGS__)
#define VLOG_CRITICAL(logger, ...) VLOG_AT(logger, spdlog::level::critical, __VA_ARGS__)
