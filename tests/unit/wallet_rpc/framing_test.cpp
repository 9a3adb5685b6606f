/*
 * Checks that NewlineFramer cuts a stream into newline-ended messages whatever the chunk
 * boundaries, and that a line passing the size limit is refused with an OversizedMessageError and
 * then skipped up to its newline, after which framing resumes. The feed helper drains the framer
 * after every chunk and turns each refusal into "!", so each case table reads as the sequence of
 * messages a reader would see.
 */
#include "wallet/rpc/framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wallet/rpc/errors.h"
#include "wallet/rpc/session.h"

namespace vorn::wallet::rpc {
namespace {

// Hands in the chunks one by one, taking every message out after each; "!" marks a
// refused (oversized) message.
std::vector<std::string> feed(NewlineFramer& framer, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    framer.received(chunk);
    for (;;) {
      try {
        auto message = framer.next_message();
        if (!message) break;
        out.push_back(*message);
      } catch (const OversizedMessageError&) {
        out.push_back("!");
      }
    }
  }
  return out;
}

TEST(NewlineFramer, SplitsJoinsAndResynchronizes) {
  struct Case {
    const char* name;
    std::size_t max_size;
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
  };
  // The limit counts a line's bytes without its newline: ten bytes pass with a limit of 10, and an
  // eleventh byte is refused even with no newline yet or when the line is split over chunks.
  const Case cases[] = {
      {"two messages in one chunk", 100, {"{\"a\": 1}\n{\"b\": 2}\n"}, {"{\"a\": 1}", "{\"b\": 2}"}},
      {"one message over three chunks", 100, {"{\"a\"", ": 12", "3}\n"}, {"{\"a\": 123}"}},
      {"end of one and start of the next", 100, {"ab", "c\nde", "f\n"}, {"abc", "def"}},
      {"empty line", 100, {"\n"}, {""}},
      {"no newline yet", 100, {"abc"}, {}},
      {"exactly at the limit", 10, {"0123456789\n"}, {"0123456789"}},
      {"unterminated line over the limit, then re-synchronized", 10,
       {"01234567890123456789", "still the bad line", " end\nnext\n"}, {"!", "next"}},
      {"refused as soon as the limit is passed", 10, {"012345", "67890"}, {"!"}},
      {"complete line over the limit, the next one intact", 10, {"0123456789ab\nok\n"}, {"!", "ok"}},
      {"limit counts the whole line, not the chunk", 10, {"01234567", "89a\nok\n"}, {"!", "ok"}},
  };
  for (const auto& c : cases) {
    NewlineFramer framer(c.max_size);
    EXPECT_EQ(feed(framer, c.chunks), c.messages) << c.name;
  }
}

TEST(NewlineFramer, RefusalNamesTheLimit) {
  NewlineFramer framer(1'000'000);
  // One byte over the limit, with no newline, is enough for a refusal; afterwards nothing is kept
  // and the framer is synchronizing.
  framer.received(std::string(1'000'001, 'x'));
  try {
    framer.next_message();
    FAIL() << "no refusal";
  } catch (const OversizedMessageError& e) {
    EXPECT_STREQ(e.what(), "dropping message over 1,000,000 bytes and re-synchronizing");
  }
  EXPECT_TRUE(framer.synchronizing());
  EXPECT_EQ(framer.buffered(), 0u);
}

// A server's line is bounded at 64 MiB (not 4 GiB) on the wallet's connections.
TEST(NewlineFramer, WalletClientBoundsAServerLine) {
  NewlineFramer framer(SessionOptions::wallet_client().max_message_size);
  // 64 chunks of 1 MiB reach the 67,108,864-byte limit exactly without a refusal; the extra "y"
  // passes it.
  const std::string mebibyte(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    framer.received(mebibyte);
    ASSERT_FALSE(framer.next_message());
  }
  framer.received("y");
  try {
    framer.next_message();
    FAIL() << "a line over 64 MiB was kept";
  } catch (const OversizedMessageError& e) {
    EXPECT_STREQ(e.what(), "dropping message over 67,108,864 bytes and re-synchronizing");
  }
  EXPECT_EQ(framer.buffered(), 0u);
  // The newline after "rest of it" ends the dropped line, so "{}" is the first message framed
  // afterwards.
  framer.received("rest of it\n{}\n");
  EXPECT_EQ(framer.next_message(), "{}");
}

}  // namespace
}  // namespace vorn::wallet::rpc
