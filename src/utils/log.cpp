/*
 * Keeps one process-wide registry of named spdlog loggers that share a single sink list and a
 * custom line format. get() creates a logger on first use and sets it up from the current options.
 * configure() rebuilds the sinks and reapplies sinks, level and formatter to every logger already
 * created. shutdown() flushes the loggers and detaches their sinks. All three take the registry
 * mutex. Two custom pattern flags print a padded level name and a length-capped message, and
 * escaped() turns outside text into a single log line.
 */
#include "utils/log.h"

#include <algorithm>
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
    // Each name is exactly 8 characters, so whatever follows it lines up from line to line.
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The message, cut at kMaxMessageBytes (on a character boundary) for every logger and sink,
// so that no caller can make one line take megabytes of the log.
class CappedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.size() <= kMaxMessageBytes) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    // Walks back from the first byte past the limit while that byte is a UTF-8 continuation byte
    // (10xxxxxx), so the kept prefix never ends inside a character. Example: if byte 8192 is the
    // second byte of a two-byte character, cut stops at 8191 and that character's lead byte is
    // dropped too.
    std::size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    dest.append(text.data(), text.data() + cut);
    // The count covers every dropped byte, including those removed by the step back.
    auto mark = fmt::format(" [cut: {} more bytes]", text.size() - cut);
    dest.append(mark.data(), mark.data() + mark.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CappedMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be added before set_pattern, because the pattern is compiled there and has to
  // know '*' and '&'.
  f->add_flag<LevelNameFlag>('*');
  f->add_flag<CappedMessageFlag>('&');
  // Each line is the date and time with milliseconds after a comma, the padded level, the logger
  // name, a colon and the source line number (filled by the VLOG_* macros), then the capped
  // message.
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n:%#: %&");
  return f;
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // A lead byte whose sequence would run past the end of text gives 0, so escaped() writes those
  // bytes one at a time.
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // Reading the second byte is within bounds here because n is at least 2 and the bounds check
  // above passed.
  unsigned char second = byte(i + 1);
  if (b == 0xE0 && second < 0xA0) return 0;                   // overlong
  if (b == 0xED && second >= 0xA0) return 0;                  // surrogate
  if (b == 0xF0 && second < 0x90) return 0;                   // overlong
  if (b == 0xF4 && second >= 0x90) return 0;                  // beyond U+10FFFF
  return n;
}

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  Options options;
  // std::less<> lets find() in get() take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // Precedence: disabled gives off for every logger; without verbose, info; verbose with no names,
  // debug for all; otherwise debug only for a listed name or its descendants and info for the
  // rest.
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

  // Copies the shared sink list, so every logger writes to the same sink objects. Each logger gets
  // a fresh formatter because the formatter is handed over as a unique_ptr.
  void apply(spdlog::logger& logger) {
    logger.sinks() = sinks;
    logger.set_level(level_for(logger.name()));
    logger.set_formatter(make_formatter());
    // Messages at warn or above are flushed to the sinks as soon as they are written.
    logger.flush_on(spdlog::level::warn);
  }
};

// Built on the first call. Until the first configure() the sink list is empty, so loggers created
// earlier write nothing until configure() reapplies them.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string escaped(std::string_view text, std::size_t max_bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  // The limit is checked before each step, and one step adds at most six bytes, so the result can
  // pass max_bytes by up to five bytes before the cut mark. Example with max_bytes 4 and input a,
  // b, newline, c, d: out grows to ab plus the two-byte newline escape (4 bytes), the loop stops
  // with i at 3, and "[cut: 2 more bytes]" is appended.
  for (; i < text.size() && out.size() < max_bytes;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // DEL (0x7F) is outside this range and gets escaped.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Bytes below 0x80 that reach this point are controls other than newline, carriage return and
    // tab, so they go straight to the \x form.
    std::size_t n = c >= 0x80 ? utf8_sequence(text, i) : 0;
    // C1 controls (U+0080 to U+009F) act as terminal escapes too.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += "\\u00";
      out += hex[(static_cast<unsigned char>(text[i + 1]) >> 4) & 0xF];
      out += hex[static_cast<unsigned char>(text[i + 1]) & 0xF];
      i += 2;
    } else if (n > 0) {
      // A valid multi-byte character is copied whole and is never split by the limit check.
      out.append(text.data() + i, n);
      i += n;
    } else {
      // Example: ESC (0x1B) becomes \x1b, and a stray continuation byte 0x80 becomes \x80.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
    }
  }
  if (i < text.size()) out += fmt::format("[cut: {} more bytes]", text.size() - i);
  return out;
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An existing logger is returned as is; only a new logger is set up here.
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name));
  // The logger is set up before it goes into the map, all under the mutex, so no caller can get
  // one that is only half configured.
  r.apply(*logger);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void configure(const Options& options) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.options = options;
  // Old sinks live on while a logger still holds them; the loop at the end moves every logger to
  // the new list. When logging is disabled the list stays empty and level_for gives off.
  r.sinks.clear();
  if (options.enabled) {
    if (!options.file_path.empty())
      r.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(options.file_path, kMaxLogFileBytes,
                                                                               kKeptLogFiles));
    if (options.console) r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    r.sinks.insert(r.sinks.end(), options.sinks.begin(), options.sinks.end());
  }
  for (auto& [name, logger] : r.loggers) r.apply(*logger);
}

void shutdown() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) {
    logger->flush();
    // Loggers stay in the map without sinks, so messages sent through them go nowhere until
    // configure() runs again.
    logger->sinks().clear();
  }
  r.sinks.clear();
}

}  // namespace vorn::log
