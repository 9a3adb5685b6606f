#include "dht/serialization/bencoding.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dht/error.h"
#include "dht_test_support.h"

namespace vorn::dht::serialization {
namespace {

BValue decode_any(std::string_view data) { return bdecode(data, true); }

std::string encode_any(const BValue& value) {
  std::string out;
  bencode_value(value, out);
  return out;
}

TEST(Bencode, EncodesEachKind) {
  BDict ints;
  ints[BKey(std::int64_t{10})] = BValue(1);
  ints[BKey(std::int64_t{2})] = BValue(2);
  ints[BKey(std::int64_t{-1})] = BValue(3);
  const struct {
    BValue value;
    std::string expected;
  } cases[] = {
      {BValue(0), "i0e"},
      {BValue(-3), "i-3e"},
      {BValue(std::numeric_limits<std::int64_t>::min()), "i-9223372036854775808e"},
      {BValue(""), "0:"},
      {BValue("spam"), "4:spam"},
      {BValue("\xc3\xa9t\xc3\xa9"), "5:\xc3\xa9t\xc3\xa9"},  // a text's length counts its UTF-8 bytes
      {BValue(BList{BValue(1), BValue("a"), BValue(BList{})}), "li1e1:alee"},
      {BValue(ints), "di-1ei3ei2ei2ei10ei1ee"},  // integer keys in numeric order
  };
  for (const auto& c : cases) EXPECT_EQ(encode_any(c.value), c.expected);
}

TEST(Bencode, MapKeysSortAsUnsignedBytes) {
  BDict dict;
  dict[BKey(std::string("\xff"))] = BValue(1);
  dict[BKey(std::string("b"))] = BValue(2);
  dict[BKey(std::string("\x7f"))] = BValue(3);
  dict[BKey(std::string("ba"))] = BValue(4);
  EXPECT_EQ(bencode(BValue(dict)), "d1:bi2e2:bai4e1:\x7fi3e1:\xffi1ee");
}

TEST(Bencode, RefusesWhatHasNoEncoding) {
  EXPECT_THROW(bencode(BValue(1)), TypeError);  // the top level is always a map
  EXPECT_THROW(bencode(BValue(BList{})), TypeError);
  BDict mixed;
  mixed[BKey(std::int64_t{0})] = BValue(1);
  mixed[BKey(std::string("a"))] = BValue(2);
  EXPECT_THROW(bencode(BValue(mixed)), TypeError);
  BDict nested;
  nested[BKey(std::string("x"))] = BValue(BList{BValue(mixed)});
  EXPECT_THROW(bencode(BValue(nested)), TypeError);
}

TEST(Bdecode, AcceptsTheDialect) {
  const struct {
    std::string data;
    BValue expected;
  } cases[] = {
      {"i-3e", BValue(-3)},
      {"i007e", BValue(7)},  // leading zeros
      {"i+5e", BValue(5)},
      {"i-0e", BValue(0)},
      {"i9223372036854775807e", BValue(std::numeric_limits<std::int64_t>::max())},
      {"i-9223372036854775808e", BValue(std::numeric_limits<std::int64_t>::min())},
      {"003:abc", BValue("abc")},
      {"0:", BValue("")},
      {"4:spamTRAILING", BValue("spam")},  // bytes after the value are ignored
      {"le", BValue(BList{})},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_any(c.data), c.expected) << c.data;
}

TEST(Bdecode, MapsTakeUnsortedKeysAndTheLastDuplicate) {
  const BValue value = bdecode("d1:bi1e1:ai2ei3e1:xi0e1:x1:bi9ee");
  const BDict& dict = value.as_dict();
  ASSERT_EQ(dict.size(), 4u);
  EXPECT_EQ(dict.at(BKey(std::string("a"))), BValue(2));
  EXPECT_EQ(dict.at(BKey(std::string("b"))), BValue(9));
  EXPECT_EQ(dict.at(BKey(std::int64_t{3})), BValue("x"));
  EXPECT_EQ(dict.at(BKey(std::int64_t{0})), BValue("x"));
}

TEST(Bdecode, NestedMapsAnywhereInALists) {
  // A map as the last item of a list with more content after the list, and a map in the middle.
  const BValue value = bdecode("d1:ald1:pi1eee1:bli1ed1:qi2eei3ee1:c1:ze");
  const BDict& dict = value.as_dict();
  BDict p;
  p[BKey(std::string("p"))] = BValue(1);
  BDict q;
  q[BKey(std::string("q"))] = BValue(2);
  EXPECT_EQ(dict.at(BKey(std::string("a"))), BValue(BList{BValue(p)}));
  EXPECT_EQ(dict.at(BKey(std::string("b"))), BValue(BList{BValue(1), BValue(q), BValue(3)}));
  EXPECT_EQ(dict.at(BKey(std::string("c"))), BValue("z"));
}

TEST(Bdecode, RejectsMalformedInputWithDecodeError) {
  const std::vector<std::string> cases = {
      "",                        // empty
      "ie",                      // no digits
      "i-e",                     // a sign alone
      "i12",                     // integer running off the end
      "i1x2e",                   // not decimal
      "i 5e",                    // no spaces
      "i9223372036854775808e",   // one past the largest integer
      "i-9223372036854775809e",  // one past the smallest
      "i99999999999999999999999999999999999999e",
      "d1:a3:ab",                // string longer than what remains
      "5:ab",
      "99999999999999999999999999:x",  // length that does not fit any integer
      "9223372036854775807:x",         // length that fits but runs far past the end
      "-1:",                           // negative length
      "x:",                            // length that is not decimal
      ":",                             // empty length
      "4spam",                         // no colon
      "l",                             // unterminated list
      "li1e",                          //
      "d",                             // unterminated map
      "d1:a",                          // key without value
      "dli1eei1ee",                    // a list cannot be a key
      "dd1:ai1eei1ee",                 // nor a map
  };
  for (const auto& data : cases) EXPECT_THROW(decode_any(data), DecodeError) << data;
  try {
    decode_any("");
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "Cannot decode empty string");
  }
}

TEST(Bdecode, EveryTruncationOfAValueFails) {
  const std::string whole = "d1:0i0e1:14:abcd1:2ld1:pi3eei-12ee1:3d0:li1eeee";
  ASSERT_NO_THROW(bdecode(whole));
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_THROW(bdecode(whole.substr(0, size)), DecodeError) << size;
}

TEST(Bdecode, NestingIsBounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
  EXPECT_NO_THROW(decode_any(nested(MAX_BENCODE_DEPTH)));
  EXPECT_THROW(decode_any(nested(MAX_BENCODE_DEPTH + 1)), DecodeError);
  // Far deeper than any stack could follow: refused without recursing that far.
  EXPECT_THROW(decode_any(std::string(1'000'000, 'l')), DecodeError);
  std::string maps;
  for (int i = 0; i < 200'000; ++i) maps += "d1:a";
  EXPECT_THROW(decode_any(maps), DecodeError);
}

TEST(Bdecode, TopLevelMustBeAMapUnlessAllowed) {
  EXPECT_THROW(bdecode("i1e"), DecodeError);
  EXPECT_THROW(bdecode("le"), DecodeError);
  EXPECT_EQ(bdecode("i1e", true), BValue(1));
  EXPECT_EQ(bdecode("de"), BValue(BDict{}));
}

TEST(Bdecode, RoundTripsWhatTheReferenceEncoderWrites) {
  // The reference encodes nested values with keys above 0x7f; we must decode them and write
  // the same bytes back.
  const std::string script = std::string(testing::kOraclePrelude) + R"(
emit('nested', fb.bencode({b'\xff\x00': [1, -2, b''], b'\x80': {b'z': [], b'a': {b'\xfe': 0}},
                           b'protocolVersion': 1, b'p': 0, b'0': b'x' * 300}))
emit('list', fb.bencode([[[[]]], {b'': b''}, 2**63 - 1, -2**63]))
)";
  std::map<std::string, std::string> oracle;
  VORN_FASTBENCODE_ORACLE(oracle, script, "");
  ASSERT_EQ(oracle.size(), 2u);
  for (const auto& [name, bytes] : oracle) EXPECT_EQ(encode_any(decode_any(bytes)), bytes) << name;
}

}  // namespace
}  // namespace vorn::dht::serialization
