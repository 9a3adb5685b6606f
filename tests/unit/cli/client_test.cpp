/*
 * Checks two helpers of the command-line client: escaping of text echoed to a terminal, and which
 * command names count as long-running.
 */
#include "cli/client.h"

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

TEST(Client, EchoedTextIsSafeForATerminal) {
  // Every control byte, DEL and every byte of 0x80 or above becomes a lowercase \xNN escape, even
  // valid UTF-8 such as é; printable ASCII passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text: {\"a\": 1}", "plain text: {\"a\": 1}"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\r\nbreak\ttab", "line\\x0d\\x0abreak\\x09tab"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f c1\xc2\x9b utf8\xc3\xa9", "del\\x7f c1\\xc2\\x9b utf8\\xc3\\xa9"},
      {"back\\slash", "back\\\\slash"},  // so that an escape cannot be forged
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(escape_for_terminal(raw, 1000), shown) << shown;
  // Text longer than the limit is cut to exactly 1000 characters and "..." is appended.
  EXPECT_EQ(escape_for_terminal(std::string(2000, 'x'), 1000), std::string(1000, 'x') + "...");
}

TEST(Client, LongCommandsAreThoseThatMoveContent) {
  for (const char* name : {"get", "publish", "stream_create", "stream_update", "file_save", "file_reflect"})
    EXPECT_TRUE(is_long_command(name)) << name;
  // Matching is exact: "getx" is not "get", and the empty name is not long.
  for (const char* name : {"status", "settings_set", "resolve", "wallet_send", "getx", ""})
    EXPECT_FALSE(is_long_command(name)) << name;
}

}  // namespace
}  // namespace vorn::cli
