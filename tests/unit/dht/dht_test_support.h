#pragma once
// Shared pieces of the DHT tests: fixed ids, peers on public addresses, and the fastbencode
// oracle.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "dht/constants.h"
#include "dht/blob_announcer.h"
#include "dht/peer.h"
#include "support/process.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/hex.h"

namespace vorn::dht {
// Readable failures.
inline void PrintTo(const KademliaPeer& peer, std::ostream* out) { *out << peer.to_string(); }
}  // namespace vorn::dht

namespace vorn::dht::testing {

// Due blobs by next announce time, as the daemon database keeps them.
class FakeAnnounceSource final : public BlobAnnounceSource {
 public:
  explicit FakeAnnounceSource(utils::Clock& clock) : clock_(clock) {}
  utils::Awaitable<std::vector<std::string>> get_blobs_to_announce(std::size_t limit) override {
    ++gets;
    std::vector<std::string> due;
    for (const auto& [hash, at] : next_announce)
      if (at <= clock_.time() && due.size() < limit) due.push_back(hash);
    co_return due;
  }
  utils::Awaitable<void> update_last_announced_blobs(std::vector<std::string> hashes) override {
    for (const auto& hash : hashes) next_announce[hash] = clock_.time() + DATA_EXPIRATION / 2;
    updates.push_back(std::move(hashes));
    co_return;
  }
  std::map<std::string, double> next_announce;
  std::vector<std::vector<std::string>> updates;
  int gets = 0;

 private:
  utils::Clock& clock_;
};


// A 48-byte id whose first byte is `first` and whose other bytes are `fill`.
inline std::string id_with(std::uint8_t first, std::uint8_t fill = 0) {
  std::string id(HASH_LENGTH, static_cast<char>(fill));
  id[0] = static_cast<char>(first);
  return id;
}

// An id from a number, all bits spread over the id (SHA-384 of its decimal text).
inline std::string id_of(std::uint64_t n) { return generate_id(n); }

inline std::string bytes_of(const std::string& hex) {
  const auto raw = utils::hex_decode(hex);
  return std::string(raw.begin(), raw.end());
}

// A public address that differs with n.
inline std::string address_of(unsigned n) {
  return "1.2." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

inline KademliaPeer peer_of(const std::string& node_id, unsigned n, std::uint16_t udp_port = 4444) {
  return make_kademlia_peer(node_id, address_of(n), udp_port);
}

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a python3 script that prints "name hex" lines; skips the test when python3 or
// fastbencode is missing.
#define VORN_FASTBENCODE_ORACLE(out, script, input)                                                 \
  do {                                                                                              \
    const auto probe_ = ::vorn::test::run_process({::vorn::dht::testing::kPython, "-c", "import fastbencode"}); \
    if (probe_.status != 0) GTEST_SKIP() << "needs python3-fastbencode";                           \
    const auto result_ = ::vorn::test::run_process({::vorn::dht::testing::kPython, "-c", script}, input); \
    ASSERT_EQ(result_.status, 0) << result_.output;                                                 \
    out = ::vorn::dht::testing::parse_oracle(result_.output);                                       \
  } while (0)

inline std::map<std::string, std::string> parse_oracle(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  for (std::string name, hex; in >> name >> hex;) values[name] = bytes_of(hex);
  return values;
}

// The prelude of every oracle script: top-level integer keys are written by hand (fastbencode
// refuses them), every nested value by the library.
inline constexpr const char* kOraclePrelude = R"(
import sys, fastbencode as fb
def top(fields):
    return b'd' + b''.join(b'i%de' % i + fb.bencode(v) for i, v in enumerate(fields)) + b'e'
def emit(name, data):
    print(name, data.hex())
)";

// The message of a stored failure; empty when there is none.
inline std::string error_text(const std::exception_ptr& error) { return error ? utils::describe(error) : ""; }

// What a coroutine ended with, for tests that drive the loop themselves.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::string error_text() const { return testing::error_text(error); }
};

template <typename T>
utils::Awaitable<void> capture(utils::Awaitable<T> operation, std::shared_ptr<Outcome<T>> out) {
  try {
    T value = co_await std::move(operation);
    out->value.emplace(std::move(value));
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

}  // namespace vorn::dht::testing
