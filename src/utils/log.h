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
  std::vector<spdlog::sink_ptr> sinks;    // further sinks, with the same line format (tests)
};

// Sets sinks and levels for every logger, existing and future.
void configure(const Options& options);
// Flushes and drops the sinks (end of process).
void shutdown();

// Longest message a log line carries; the rest is cut and the line says so.
constexpr std::size_t kMaxMessageBytes = 8192;

// Text from outside (a caller's parameter names and values, headers) made safe for one log
// line: control characters and bytes that are not UTF-8 become escapes, so nobody can forge a
// line or send a terminal escape; beyond `max_bytes` it is cut and marked.
std::string escaped(std::string_view text, std::size_t max_bytes = kMaxMessageBytes);

}  // namespace vorn::log

#define VLOG_AT(logger, level, ...) \
  (logger)->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define VLOG_DEBUG(logger, ...) VLOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define VLOG_INFO(logger, ...) VLOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define VLOG_WARNING(logger, ...) VLOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define VLOG_ERROR(logger, ...) VLOG_AT(logger, spdlog::level::err, __VA_ARGS__)
#define VLOG_CRITICAL(logger, ...) VLOG_AT(logger, spdlog::level::critical, __VA_ARGS__)
