/*
 * Checks that log::escaped makes control characters, C1 codes and invalid UTF-8 visible as
 * escapes, while valid multibyte text passes through unchanged. It also checks that escaped cuts
 * long text at a byte limit and appends how many bytes were dropped. The second test configures a
 * file logger, writes two messages, and reads the file back. The first message is over
 * kMaxMessageBytes and must be cut at a character boundary; the next line must be complete.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using vorn::log::escaped;

TEST(Log, EscapedTextCannotForgeLinesOrSendTerminalEscapes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain text: ok", "plain text: ok"},
           {"a\nb\r\tc", "a\\nb\\r\\tc"},
           {"x\n2026-01-01 00:00:00,000 INFO     vorn.daemon:1: forged", "x\\n2026-01-01 00:00:00,000 INFO     vorn.daemon:1: forged"},
           {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
           {std::string("nul\0here", 8), "nul\\x00here"},
           {"\xc2\x9b" "31m", "\\u009b31m"},                  // C1 CSI
           {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
           {"\xff\xc3", "\\xff\\xc3"},                        // not UTF-8
           {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
       }) {
    // Newline and carriage return become backslash escapes, so logged text cannot begin a line
    // that looks like a real entry; other control bytes appear as x-escapes.
    EXPECT_EQ(escaped(c.in), c.out);
  }
  // With a limit of 10, the first 10 bytes stay and the note counts the other 90.
  EXPECT_EQ(escaped(std::string(100, 'a'), 10), std::string(10, 'a') + "[cut: 90 more bytes]");
}

TEST(Log, EveryLineIsCutAtTheCap) {
  auto path = std::filesystem::temp_directory_path() / ("vorn-log-" + std::to_string(::getpid()) + ".log");
  vorn::log::configure({.file_path = path.string(), .console = false});
  auto logger = vorn::log::get("vorn.test.cap");
  // The two-byte character starts at byte kMaxMessageBytes - 1 and so straddles the cap.
  std::string huge = std::string(vorn::log::kMaxMessageBytes - 1, 'a') + "\xc3\xa9" + std::string(100000, 'b');
  VLOG_WARNING(logger, "{}", huge);
  VLOG_WARNING(logger, "short {}", 1);
  logger->flush();
  // Logging is reconfigured away from the test file before that file is read and removed.
  vorn::log::configure({.file_path = {}, .console = false, .enabled = false});

  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  std::filesystem::remove(path);
  // The message must become one line near the cap. The 100002 dropped bytes are the two-byte
  // character plus the 100000 b's.
  EXPECT_LT(first.size(), vorn::log::kMaxMessageBytes + 100);
  // Cut before the two-byte character rather than inside it.
  EXPECT_NE(first.find(std::string(100, 'a') + " [cut: 100002 more bytes]"), std::string::npos);
  EXPECT_NE(second.find("vorn.test.cap:"), std::string::npos);
  EXPECT_NE(second.find(": short 1"), std::string::npos);
}
