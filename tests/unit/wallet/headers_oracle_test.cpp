// Independent oracle: /usr/bin/python3 (hashlib, struct, datetime) computes the record
// layout, block hash, proof of work, compact targets, retargeting and day numbers from
// their definitions; the store must agree on every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <sstream>

#include "support/process.h"
#include "utils/hex.h"
#include "wallet/headers.h"
#include "headers_test_support.h"

namespace vorn::wallet {
namespace {

// Each oracle test skips when this interpreter is absent.
constexpr const char* kPython = "/usr/bin/python3";

// Reads one request per stdin line and prints one line of space-separated fields. For "hash" it
// prints the display block hash, its proof of work and the unpacked header fields. For "compact"
// it prints the encoding of a value and the decoding of a compact word modulo 2^256. For "target"
// it prints the retargeted value and its encoding, and for "day" a Julian day.
constexpr const char* kOracle = R"PY(
import sys, struct, hashlib, datetime

def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()

def work(block_hash):
    h = hashlib.sha512(block_hash).digest()
    r = hashlib.new('ripemd160', h[:32]).digest() + hashlib.new('ripemd160', h[32:]).digest()
    return int.from_bytes(dsha(r)[::-1], 'big')

def decode(c):
    size, word = c >> 24, c & 0x7fffff
    return word >> 8 * (3 - size) if size <= 3 else word << 8 * (size - 3)

def encode(v):
    size = (v.bit_length() + 7) // 8
    m = v << 8 * (3 - size) if size <= 3 else v >> 8 * (size - 3)
    if m & 0x800000:
        m >>= 8
        size += 1
    return size << 24 | m

for line in sys.stdin:
    f = line.split()
    if f[0] == 'hash':
        raw = bytes.fromhex(f[1])
        bh = dsha(raw)
        v, prev, merkle, claim, ts, bits, nonce = struct.unpack('<I32s32s32sIII', raw)
        print(bh[::-1].hex(), work(bh), v, prev[::-1].hex(), merkle[::-1].hex(), claim[::-1].hex(), ts, bits, nonce)
    elif f[0] == 'compact':
        v = int(f[1])
        print(encode(v), decode(int(f[2])) % 2 ** 256)
    elif f[0] == 'target':
        prev_ts, cur_ts, bits, max_bits = map(int, f[1:])
        d = (cur_ts - prev_ts) - 150
        q = abs(d) // 8
        modulated = min(max(150 + (q if d >= 0 else -q), 132), 225)
        t = min((decode(bits) * modulated % 2 ** 256) // 150, 2 ** max_bits - 1)
        print(t, encode(t))
    elif f[0] == 'day':
        print(datetime.date.fromtimestamp(int(f[1])).toordinal() + 1721424.5)
)PY";

// Splits on runs of whitespace, so each row lines up with the fields one oracle line prints.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The script goes in through -c and the requests through stdin. A failing exit is reported with
// its output, but the rows are still returned, so the callers' row-count assertions stop the test.
std::vector<std::vector<std::string>> ask_python(const std::string& input) {
  const auto result = test::run_process({kPython, "-c", kOracle}, input);
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) rows.push_back(split(line));
  return rows;
}

// Fills 32 random bytes, reads them little-endian and shifts right so at most `bits` bits remain,
// giving values of a chosen width.
ArithUint256 random_u256(std::mt19937_64& rng, unsigned bits) {
  std::array<std::uint8_t, 32> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return ArithUint256::from_le_bytes(bytes) >> (256 - bits);
}

TEST(HeaderOracle, RecordHashAndProofOfWorkMatchTheDefinition) {
  if (!test::program_exists(kPython)) GTEST_SKIP() << "needs " << kPython;
  std::mt19937_64 rng(11);
  std::vector<RawHeader> records;
  // Random bytes give headers with arbitrary fields; the mined chain adds headers whose hashes
  // meet real targets.
  for (int i = 0; i < 24; ++i) {
    RawHeader r;
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    records.push_back(r);
  }
  auto network = testing::easy_network();
  const auto chain = testing::mine_chain(network, 8);
  records.insert(records.end(), chain.begin(), chain.end());

  std::string input;
  for (const auto& r : records) input += "hash " + utils::hex_encode(r) + "\n";
  const auto rows = ask_python(input);
  ASSERT_EQ(rows.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 9u);
    // Row fields in order: display hash, decimal proof of work, version, previous block hash,
    // merkle root, claim trie root, timestamp, bits and nonce.
    EXPECT_EQ(Headers::hash_header(std::span<const std::uint8_t>(r)), row[0]) << i;
    EXPECT_EQ(Headers::get_proof_of_work(Headers::block_hash(r)).to_string(), row[1]) << i;
    // deserialize takes the height apart from the bytes, and serialize must give back the exact
    // record.
    const Header h = Headers::deserialize(7, r);
    EXPECT_EQ(std::to_string(h.version), row[2]);
    EXPECT_EQ(h.prev_block_hash, row[3]);
    EXPECT_EQ(h.merkle_root, row[4]);
    EXPECT_EQ(h.claim_trie_root, row[5]);
    EXPECT_EQ(std::to_string(h.timestamp), row[6]);
    EXPECT_EQ(std::to_string(h.bits), row[7]);
    EXPECT_EQ(std::to_string(h.nonce), row[8]);
    EXPECT_EQ(h.block_height, 7);
    EXPECT_EQ(Headers::serialize(h), r);
  }
}

TEST(HeaderOracle, CompactTargetsAndRetargetMatchTheDefinition) {
  if (!test::program_exists(kPython)) GTEST_SKIP() << "needs " << kPython;
  std::mt19937_64 rng(5);
  std::vector<std::pair<ArithUint256, std::uint32_t>> compacts;
  // Widths around 8, 16, 24 and 32 bits and near 256 exercise the shifts in both directions, and
  // the paired random word tests decoding of arbitrary input.
  for (unsigned bits : {0u, 1u, 8u, 15u, 16u, 23u, 24u, 25u, 31u, 32u, 200u, 239u, 240u, 255u, 256u})
    compacts.emplace_back(random_u256(rng, bits), static_cast<std::uint32_t>(rng()));
  compacts.emplace_back(ArithUint256::low_bits(240), 0x1f00ffffu);
  // 0x800000 has the mantissa's top bit set, so encoding moves it down one byte and raises the
  // size: 0x04008000.
  compacts.emplace_back(ArithUint256(0x800000), 0x2100ffffu);  // decodes past 2^256
  // 0x7fffff fits three bytes with no bump, giving 0x037fffff. 0x02123456 has size 2, so its word
  // 0x123456 shifts right one byte to 0x1234.
  compacts.emplace_back(ArithUint256(0x7fffff), 0x02123456u);

  struct Case {
    std::int64_t spacing;
    std::uint32_t bits;
    unsigned max_bits;
    bool first;  // the header at height 1: its parent is the only one
  };
  // Spacings trace through the oracle's rule. A gap of 600 s gives d = 450, q = 56 and a factor of
  // 206/150. Gaps of 2000 and 1199 clamp at 225 and -700 clamps at 132, while 149, 151 and 157
  // leave q at 0, so the target is unchanged.
  const std::vector<Case> cases = {
      {0, 0x1f00ffff, 240, true},   {150, 0x1f00ffff, 240, false}, {600, 0x1d00ffff, 240, false},
      {2000, 0x1d00ffff, 240, false}, {2000, 0x1f00ffff, 240, false}, {-700, 0x1c0fffff, 240, false},
      {151, 0x1c0fffff, 240, false}, {149, 0x1c0fffff, 240, false},  {157, 0x1b01abcd, 240, false},
      {1199, 0x207fffff, 255, false}, {10, 0x03123456, 240, false},  {10, 0x2100ffff, 255, false},
  };

  std::string input;
  for (const auto& [value, bits] : compacts) input += "compact " + value.to_string() + " " + std::to_string(bits) + "\n";
  // The older header's timestamp; the parent follows it by the case's spacing.
  const std::uint32_t base = 1500000000;
  for (const auto& c : cases)
    input += "target " + std::to_string(base) + " " + std::to_string(base + c.spacing) + " " + std::to_string(c.bits) +
             " " + std::to_string(c.max_bits) + "\n";
  const auto rows = ask_python(input);
  ASSERT_EQ(rows.size(), compacts.size() + cases.size());

  for (std::size_t i = 0; i < compacts.size(); ++i) {
    EXPECT_EQ(std::to_string(compacts[i].first.to_compact()), rows[i][0]) << i;
    EXPECT_EQ(ArithUint256::from_compact(compacts[i].second).to_string(), rows[i][1]) << i;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto network = testing::easy_network();
    // low_bits(max_bits) matches the oracle's cap of 2^max_bits - 1.
    network.max_target = ArithUint256::low_bits(c.max_bits);
    Header older, parent;
    // All-zero 64-digit hashes let the headers serialize; only timestamps and bits feed the
    // target.
    older.prev_block_hash = parent.prev_block_hash = older.merkle_root = parent.merkle_root = std::string(64, '0');
    older.claim_trie_root = parent.claim_trie_root = std::string(64, '0');
    older.timestamp = base;
    parent.timestamp = static_cast<std::uint32_t>(base + c.spacing);
    parent.bits = c.bits;
    const RawHeader a = Headers::serialize(older), b = Headers::serialize(parent);
    // With no older header, the store must give what the oracle computes for the first case's
    // spacing of 0: d = -150, q = 18, and a factor of 132.
    const ArithUint256 target = Headers::block_target(network, c.first ? nullptr : a.data(), b.data());
    const auto& row = rows[compacts.size() + i];
    EXPECT_EQ(target.to_string(), row[0]) << "spacing " << c.spacing;
    EXPECT_EQ(std::to_string(target.to_compact()), row[1]) << "spacing " << c.spacing;
  }
}

TEST(HeaderOracle, JulianDayIsTheLocalCalendarDate) {
  if (!test::program_exists(kPython)) GTEST_SKIP() << "needs " << kPython;
  // A zone far from UTC, so the local date differs from the UTC date for part of each day;
  // python3 inherits it.
  struct ZoneGuard {
    // setenv changes the environment the child process inherits, and tzset makes the C library
    // reread it for local time.
    explicit ZoneGuard(const char* zone) {
      // Keeps the caller's TZ so the destructor can restore it, or unset it if there was none.
      if (const char* saved = std::getenv("TZ")) previous = saved;
      ::setenv("TZ", zone, 1);
      ::tzset();
    }
    ~ZoneGuard() {
      if (previous)
        ::setenv("TZ", previous->c_str(), 1);
      else
        ::unsetenv("TZ");
      ::tzset();
    }
    std::optional<std::string> previous;
  } zone("ABC-11");
  // An empty in-memory store on the main network, asked only for estimates.
  Headers headers(Headers::kMemory, HeaderNetwork::main());
  std::vector<int> heights = {1, 2, 537, 1000, 99999, 500000, 1242999, 3000000};
  for (int h = 10000; h < 10600; h += 37) heights.push_back(h);  // walks across midnights
  std::string input;
  // Python takes each estimated timestamp's local calendar date, and that date's ordinal plus
  // 1721424.5 is the Julian day at local midnight. The store's value must equal it exactly.
  for (int h : heights) input += "day " + std::to_string(*headers.estimated_timestamp(h, false)) + "\n";
  const auto rows = ask_python(input);
  ASSERT_EQ(rows.size(), heights.size());
  for (std::size_t i = 0; i < heights.size(); ++i)
    EXPECT_EQ(std::stod(rows[i][0]), headers.estimated_julian_day(heights[i])) << heights[i];
}

}  // namespace
}  // namespace vorn::wallet
