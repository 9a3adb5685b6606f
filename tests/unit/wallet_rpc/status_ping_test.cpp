// The UDP status packets, byte for byte, and the probe against scripted responders on
// loopback.
#include "wallet/rpc/status_ping.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/clock.h"
#include "utils/hex.h"

namespace vorn::wallet::rpc {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Turns hex text into raw bytes held in a std::string, so expected packets can be written as hex
// and compared directly with encoded output.
std::string unhex(std::string_view text) {
  auto bytes = utils::hex_decode(text);
  return std::string(bytes.begin(), bytes.end());
}

TEST(StatusPacketTest, PingBytes) {
  const std::string ping = encode_ping();
  // The ping is five magic bytes followed by 64 zero bytes, 69 in all; decoding returns the
  // version, and bytes past those 69 are ignored.
  EXPECT_EQ(ping, unhex("5631193301") + std::string(64, '\0'));
  EXPECT_EQ(decode_ping(ping), 1);
  EXPECT_EQ(decode_ping(ping + "trailing"), 1);

  // A ping one byte short, a different magic and an empty buffer must each throw ValueError with
  // the same message rather than return a version.
  const std::string rejected[] = {ping.substr(0, 68), unhex("5631193401") + std::string(64, '\0'), ""};
  for (const auto& bad : rejected) {
    try {
      decode_ping(bad);
      ADD_FAILURE() << "accepted " << bad.size() << " bytes";
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid magic bytes");
    }
  }
}

TEST(StatusPacketTest, PongFields) {
  // version 1, available, height 258, tip 01..20, seen from 127.0.0.1, country US (236).
  std::string tip;
  for (int i = 1; i <= 32; ++i) tip.push_back(static_cast<char>(i));
  // 6 + 32 + 6 bytes make the 44-byte pong; the tip is stored in the order pushed, and tip_hex
  // prints it reversed, as the expected string shows.
  const std::string datagram = unhex("010100000102") + tip + unhex("7f00000100ec");
  ASSERT_EQ(datagram.size(), kPongSize);

  auto pong = Pong::decode(datagram);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->protocol_version, 1);
  EXPECT_TRUE(pong->available);
  EXPECT_EQ(pong->height, 258u);
  EXPECT_EQ(pong->tip_hex(), "201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201");
  EXPECT_EQ(pong->ip_address(), "127.0.0.1");
  EXPECT_EQ(pong->country_name(), "US");
  EXPECT_EQ(pong->encode(), datagram);

  // Only bit 0 of the flags tells availability; bytes past the 44th are not read.
  std::string other = datagram + "extra";
  // 0xfe clears only bit 0, so availability turns false while every other flag bit is set.
  other[1] = '\xfe';
  // Byte 43 is the low byte of the two-byte country field that ends the pong; with byte 42 still
  // zero the code becomes 40.
  other[43] = 40;  // CA
  auto second = Pong::decode(other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->available);
  EXPECT_EQ(second->country_name(), "CA");

  // A datagram one byte short of kPongSize decodes to an empty result rather than throwing.
  EXPECT_FALSE(Pong::decode(datagram.substr(0, 43)));
  Pong unknown;
  unknown.country = 65535;
  EXPECT_FALSE(unknown.country_name());
}

// A UDP server on loopback that answers pings after a delay, or sends what it is told.
struct Responder {
  udp::socket socket;
  std::chrono::milliseconds delay;
  std::vector<std::string> answers;  // sent in order for the first ping, then nothing
  // Counts each valid ping received, so the test can check that a target listed twice is pinged
  // only once.
  int pings = 0;

  asio::awaitable<void> serve() {
    char buffer[128];
    while (true) {
      udp::endpoint from;
      std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      // Only version-1 pings are answered; any other version is skipped without a reply.
      if (decode_ping(std::string_view(buffer, n)) != 1) continue;
      ++pings;
      asio::steady_timer timer(socket.get_executor(), delay);
      co_await timer.async_wait(asio::use_awaitable);
      for (const auto& answer : answers) co_await socket.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
      // Clearing after the first burst means later pings get no answer.
      answers.clear();
    }
  }
};

Pong pong_with_height(std::uint32_t height) {
  Pong pong;
  pong.available = true;
  pong.height = height;
  return pong;
}

TEST(StatusProbeTest, AnswersInArrivalOrderWithinTheTimeout) {
  asio::io_context io;
  auto make = [&](std::chrono::milliseconds delay, std::vector<std::string> answers) {
    // Each Responder sits behind a unique_ptr because serve() runs as a coroutine on this object,
    // and growing the responders vector must not move it.
    auto r = std::make_unique<Responder>(
        Responder{udp::socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), delay, std::move(answers)});
    asio::co_spawn(io, r->serve(), asio::detached);
    return r;
  };
  const std::string pong = pong_with_height(1).encode();
  std::vector<std::unique_ptr<Responder>> responders;
  responders.push_back(make(60ms, {pong_with_height(50).encode()}));
  responders.push_back(make(10ms, {pong.substr(0, 43), pong_with_height(20).encode(), pong_with_height(21).encode()}));
  responders.push_back(make(110ms, {pong_with_height(80).encode()}));
  responders.push_back(make(0ms, {}));                                   // silent
  responders.push_back(make(5000ms, {pong_with_height(9).encode()}));    // too late

  std::vector<ProbeTarget> targets;
  // Each socket was bound to port 0, so the port the system chose is read back here.
  for (auto& r : responders) targets.push_back({"127.0.0.1", r->socket.local_endpoint().port()});
  // An unparsable host and a repeated target must not add replies of their own.
  targets.push_back({"not-an-address", 1});
  targets.push_back(targets[0]);  // the same server twice is pinged once

  std::vector<ProbeReply> replies;
  bool done = false;
  // 1.0 is the probe timeout; the 5000 ms responder exceeds it and the silent one never answers,
  // so only three replies are expected.
  asio::co_spawn(io, probe_servers(targets, 1.0, utils::system_clock()),
                 [&](std::exception_ptr error, std::vector<ProbeReply> r) {
                   EXPECT_FALSE(error);
                   replies = std::move(r);
                   done = true;
                 });
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < give_up) io.run_one_for(10ms);
  ASSERT_TRUE(done);
  ASSERT_EQ(replies.size(), 3u);
  // Replies come in arrival order, after 10, 60 and 110 ms, which is why the target indices read
  // 1, 0, 2.
  EXPECT_EQ(replies[0].target, 1u);
  EXPECT_EQ(replies[0].pong.height, 20u);  // the short datagram before it is ignored, and the repeat after it
  EXPECT_EQ(replies[1].target, 0u);
  EXPECT_EQ(replies[2].target, 2u);
  EXPECT_LE(replies[0].latency, replies[1].latency);
  EXPECT_LE(replies[1].latency, replies[2].latency);
  EXPECT_EQ(responders[0]->pings, 1);
  // The silent responder was still pinged; it just never answered.
  EXPECT_EQ(responders[3]->pings, 1);
}

}  // namespace
}  // namespace vorn::wallet::rpc
