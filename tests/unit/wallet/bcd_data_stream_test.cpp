/*
 * Exercises BCDataStream, a byte buffer that writes and reads little-endian fixed-width integers,
 * booleans, compact sizes and length-prefixed strings. Reads give an empty optional at the end of
 * the data, but throw ValueError when a value is cut short, and require_ reads throw at the end
 * too. Compact sizes take 1, 3, 5 or 9 bytes: values up to 252 take one byte, larger ones a 0xfd,
 * 0xfe or 0xff prefix with 2, 4 or 8 little-endian bytes.
 */
#include "wallet/bcd_data_stream.h"

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::wallet {
namespace {

TEST(BCDataStream, CompactSizeWidthsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    std::string hex;
  };
  // Each pair sits on a width boundary. For example, 252 still fits one byte, while 253 becomes fd
  // followed by fd00.
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295ull, "feffffffff"},
      {4294967296ull, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    BCDataStream out;
    out.write_compact_size(c.value);
    EXPECT_EQ(utils::hex_encode(out.data()), c.hex) << c.value;
    EXPECT_EQ(BCDataStream::compact_size_length(c.value), c.hex.size() / 2) << c.value;
    BCDataStream in(out.data());
    // Passing true demands the shortest form, which each of these encodings is.
    EXPECT_EQ(in.read_compact_size(true), c.value);
    EXPECT_TRUE(in.at_end());
  }
}

TEST(BCDataStream, FixedWidthValuesAreLittleEndian) {
  BCDataStream out;
  out.write_uint16(0x0102);
  out.write_int32(-2);
  out.write_uint64(0x0102030405060708ull);
  out.write_boolean(true);
  // Trace: 0x0102 is "0201", -2 as int32 is "feffffff", the uint64 is written byte-reversed, and
  // true is "01".
  EXPECT_EQ(utils::hex_encode(out.data()), "0201feffffff080706050403020101");
  BCDataStream in(out.data());
  EXPECT_EQ(in.read_uint16(), 0x0102);
  EXPECT_EQ(in.read_int32(), -2);
  EXPECT_EQ(in.read_uint64(), 0x0102030405060708ull);
  EXPECT_EQ(in.read_boolean(), true);
  // Nothing left: null, not an error.
  EXPECT_EQ(in.read_uint32(), std::nullopt);
  EXPECT_EQ(in.read_compact_size(), std::nullopt);
  EXPECT_EQ(in.read_string(), std::nullopt);
  EXPECT_THROW(in.require_uint32(), error::ValueError);
}

TEST(BCDataStream, AnyNonZeroByteReadsTrue) {
  BCDataStream in(Bytes{0x00, 0x02});
  EXPECT_EQ(in.read_boolean(), false);
  EXPECT_EQ(in.read_boolean(), true);
}

TEST(BCDataStream, PartialValuesAreErrors) {
  const auto stream = [](const char* hex) { return BCDataStream(utils::hex_decode(hex)); };
  EXPECT_THROW(stream("01").read_uint16(), error::ValueError);
  EXPECT_THROW(stream("010203").read_uint32(), error::ValueError);
  EXPECT_THROW(stream("01020304050607").read_int64(), error::ValueError);
  // Each has a valid compact-size prefix with one byte missing from its payload.
  for (const char* hex : {"fd01", "fe010203", "ff01020304050607"})
    EXPECT_THROW(stream(hex).read_compact_size(), error::ValueError) << hex;
}

TEST(BCDataStream, LengthsAreCheckedAgainstWhatRemains) {
  // A string that claims 5 bytes with 4 behind it.
  BCDataStream short_string(utils::hex_decode("0501020304"));
  EXPECT_THROW(short_string.read_string(), error::ValueError);
  // A count of 2^64 - 1 items must fail before anything is reserved for them.
  BCDataStream huge_count(utils::hex_decode("ffffffffffffffffff00"));
  // The argument is the least size of one item, so the count times it is checked against the bytes
  // left. Here only one byte remains.
  EXPECT_THROW(huge_count.require_count(9), error::ValueError);
  // 3 items of at least 2 bytes cannot fit in 5 bytes; 2 can.
  BCDataStream three(utils::hex_decode("030000000000"));
  EXPECT_THROW(three.require_count(2), error::ValueError);
  BCDataStream two(utils::hex_decode("020000000000"));
  EXPECT_EQ(two.require_count(2), 2u);
}

TEST(BCDataStream, CanonicalReadsRejectLongForms) {
  // Each encodes a value that has a shorter form: 16 under the fd, fe and ff prefixes, and 0xfffc
  // under fe where fd suffices.
  for (const char* hex : {"fd1000", "fe10000000", "ff1000000000000000", "fefcff0000"}) {
    BCDataStream strict(utils::hex_decode(hex));
    EXPECT_THROW(strict.read_compact_size(true), error::ValueError) << hex;
    BCDataStream lenient(utils::hex_decode(hex));
    EXPECT_TRUE(lenient.read_compact_size(false).has_value()) << hex;
  }
}

TEST(BCDataStream, WriteManyAndStrings) {
  BCDataStream out;
  const Bytes a{1, 2}, b{3};
  // write_many adds no length prefixes, so a and b take 3 bytes and read_bytes(3) returns them.
  // The 300-byte string costs a 3-byte compact size, giving 306.
  out.write_many({a, b});
  out.write_string(Bytes(300, 7));
  EXPECT_EQ(out.size(), 3u + 3 + 300);
  BCDataStream in(out.data());
  EXPECT_EQ(utils::hex_encode(in.read_bytes(3)), "010203");
  EXPECT_EQ(in.read_string(), Bytes(300, 7));
}

}  // namespace
}  // namespace vorn::wallet
