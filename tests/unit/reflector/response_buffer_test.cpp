// A reflector reply as it arrives: whole, cut anywhere, garbage or too large.

#include "stream/reflector/response_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::stream::reflector {
namespace {

using State = ResponseBuffer::State;

// Feeds `bytes` in pieces of `step` and returns the state after the last piece (or the first
// state that is not incomplete).
State feed(ResponseBuffer& buffer, const std::string& bytes, std::size_t step) {
  State state = State::incomplete;
  for (std::size_t i = 0; i < bytes.size() && state == State::incomplete; i += step)
    state = buffer.append(std::string_view(bytes).substr(i, step));
  return state;
}

TEST(ResponseBuffer, WholeOrCutAnywhereGivesTheSameObject) {
  const std::string reply = R"({"send_sd_blob": true, "needed_blobs": ["a\"}", "\u00e9"], "x": -1.5e3})";
  for (const std::size_t step : {reply.size(), std::size_t{1}, std::size_t{7}}) {
    ResponseBuffer buffer;
    ASSERT_EQ(feed(buffer, "  " + reply + " \r\n", step), State::complete) << step;
    const auto value = buffer.take();
    EXPECT_EQ(value["needed_blobs"][0], "a\"}");
    EXPECT_EQ(value["x"], -1500.0);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(ResponseBuffer, GarbageIsToldAtOnce) {
  struct Case {
    std::string bytes;
    State state;
  };
  const std::vector<Case> cases = {
      {"{\"version\": 1", State::incomplete},
      {"{\"a\": \"\xc3", State::incomplete},  // a UTF-8 sequence cut short
      {"{\"a\": tr", State::incomplete},
      {"HTTP/1.1 400 Bad Request\r\n", State::garbage},
      {"[1, 2]", State::garbage},
      {"{\"version\": 1x", State::garbage},
      {"{\"version\": 1}x", State::garbage},
      {"{\"version\": 1}{\"version\": 1}", State::garbage},
      {"{\"a\": nux", State::garbage},
      {"{\"a\": \"\xff\"}", State::garbage},
      {"{\"a\": \"\x01\"}", State::garbage},
      {"{\"a\": " + std::string(40, '[') + std::string(40, ']') + "}", State::garbage},
  };
  for (const auto& c : cases) {
    ResponseBuffer buffer;
    EXPECT_EQ(buffer.append(c.bytes), c.state) << c.bytes;
  }
  // Garbage deep inside a long reply that trickles in is still caught before it ends.
  ResponseBuffer buffer;
  const std::string long_prefix = "{\"needed_blobs\": [\"" + std::string(100000, 'a') + "\", ";
  ASSERT_EQ(feed(buffer, long_prefix, 1000), State::incomplete);
  EXPECT_EQ(feed(buffer, "zzzz" + std::string(60000, ' '), 1000), State::garbage);
}

TEST(ResponseBuffer, TooLargeEmptiesTheBuffer) {
  ResponseBuffer buffer;
  const std::string prefix = "{\"version\": \"" + std::string(MAX_RESPONSE_SIZE - 13, 'a');
  ASSERT_EQ(prefix.size(), MAX_RESPONSE_SIZE);
  EXPECT_EQ(feed(buffer, prefix, 65536), State::incomplete);
  EXPECT_EQ(buffer.append("a"), State::too_large);
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace vorn::stream::reflector
