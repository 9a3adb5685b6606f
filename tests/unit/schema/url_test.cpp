// Claim URLs: grammar, printing, name normalisation and name validation.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/url.h"
#include "support/process.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using std::nullopt;

PathSegment seg(std::string name, std::optional<std::string> claim_id = nullopt,
                std::optional<std::string> amount_order = nullopt) {
  return PathSegment{std::move(name), std::move(claim_id), std::move(amount_order)};
}

const std::string kFullId = "0123456789abcdef0123456789abcdef01234567";

struct ParseCase {
  std::string text;
  std::optional<PathSegment> channel;
  std::optional<PathSegment> stream;
  std::string printed;
};

TEST(URL, ParsesEachShapeAndPrintsItBack) {
  const ParseCase cases[] = {
      {"vorn://@chan:abc/video$2", seg("@chan", "abc"), seg("video", nullopt, "2"), "vorn://@chan:abc/video$2"},
      {"vorn://video#abc123", nullopt, seg("video", "abc123"), "vorn://video:abc123"},
      {"video", nullopt, seg("video"), "vorn://video"},
      {"@chan", seg("@chan"), nullopt, "vorn://@chan"},
      {"@chan$1", seg("@chan", nullopt, "1"), nullopt, "vorn://@chan$1"},
      {"@chan/video", seg("@chan"), seg("video"), "vorn://@chan/video"},
      {"vorn://@c#" + kFullId + "/v:" + kFullId, seg("@c", kFullId), seg("v", kFullId),
       "vorn://@c:" + kFullId + "/v:" + kFullId},
      // Amount orders are kept as digits, however long.
      {"v$1234567890123456789012345", nullopt, seg("v", nullopt, "1234567890123456789012345"),
       "vorn://v$1234567890123456789012345"},
      {"v$10", nullopt, seg("v", nullopt, "10"), "vorn://v$10"},
      // Each modifier on each position.
      {"vorn://video:ab", nullopt, seg("video", "ab"), "vorn://video:ab"},
      {"vorn://video$3", nullopt, seg("video", nullopt, "3"), "vorn://video$3"},
      {"vorn://@chan:ab", seg("@chan", "ab"), nullopt, "vorn://@chan:ab"},
      {"vorn://@chan#ab", seg("@chan", "ab"), nullopt, "vorn://@chan:ab"},
      {"vorn://@chan$3", seg("@chan", nullopt, "3"), nullopt, "vorn://@chan$3"},
      {"@chan#1/video#2", seg("@chan", "1"), seg("video", "2"), "vorn://@chan:1/video:2"},
      {"@chan$1/video:f", seg("@chan", nullopt, "1"), seg("video", "f"), "vorn://@chan$1/video:f"},
      {"@chan$9/video$9", seg("@chan", nullopt, "9"), seg("video", nullopt, "9"), "vorn://@chan$9/video$9"},
      // No scheme here: "vorn" is the name and "abc" its claim id.
      {"vorn:abc", nullopt, seg("vorn", "abc"), "vorn://vorn:abc"},
      // Anything outside the reserved set is a name character, including DEL, NBSP,
      // U+FFFD and the last code point.
      {"a-b_c.d!e*f(g)h+i,j'k", nullopt, seg("a-b_c.d!e*f(g)h+i,j'k"), "vorn://a-b_c.d!e*f(g)h+i,j'k"},
      {"a\x7f" "b\u00a0c\ufffd\U0010ffff", nullopt, seg("a\x7f" "b\u00a0c\ufffd\U0010ffff"),
       "vorn://a\x7f" "b\u00a0c\ufffd\U0010ffff"},
      {"vorn://@Ünïcødé/日本語", seg("@Ünïcødé"), seg("日本語"), "vorn://@Ünïcødé/日本語"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URL url = URL::parse(c.text);
    EXPECT_EQ(url.channel, c.channel);
    EXPECT_EQ(url.stream, c.stream);
    EXPECT_EQ(url.to_string(), c.printed);
    // The printed form is itself a URL, and the same one.
    EXPECT_EQ(URL::parse(url.to_string()), url);
  }
}

TEST(URL, RejectsTextsOutsideTheGrammar) {
  const std::string cases[] = {
      "", "vorn://", "chan/video", "@chan/@other", "/video", "video/", "@chan/", "@", "@/video",
      "vorn://@chan/video/more", "vorn://vorn://video",
      // Scheme matching is case-sensitive, and so are hex digits.
      "VORN://video", "Vorn://video", "video:ABC", "video#abC",
      // Modifiers: empty, too long, wrong digits, two of them.
      "video:", "video#", "video$", "video:g", "video:" + kFullId + "8", "video$0", "video$01", "video$1a",
      "video:abc$1", "video#abc:def", "@chan:abc$2/video", "video:abc:def",
      // Whitespace, controls and a trailing newline.
      "vid eo", " video", "video ", "video\n", "vid\teo", std::string("vid\0eo", 6),
      // Code points excluded from names.
      "a\uffff", "a\xef\xbf\xbe",
      // Bytes that are not UTF-8: stray continuation, overlong, surrogate, truncated, too high.
      "a\x80", "\xff", "\xc0\xaf", "a\xed\xa0\x80", "\xe6\x97", "\xf4\x90\x80\x80",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(URL::try_parse(text));
    try {
      URL::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid VORN URL");
    }
  }
}

TEST(URL, EveryReservedCharacterBreaksAName) {
  // "zz" can be neither a claim id nor an amount order, so the name must take it whole.
  for (char c : std::string_view("=&#:$@%?;/\\<>{}|^~[]\"`")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_FALSE(URL::try_parse(std::string("ab") + c + "zz"));
    if (c != '/') {
      EXPECT_FALSE(URL::try_parse(std::string("@ab") + c + "zz"));
    }
  }
  for (int c = 0; c <= 0x20; ++c) EXPECT_FALSE(URL::try_parse("ab" + std::string(1, char(c)) + "zz")) << c;
  EXPECT_TRUE(URL::try_parse("ab\x21zz"));  // "!" is the first printable name character
}

TEST(URL, PartsAndPredicates) {
  const URL both = URL::parse("@chan/video");
  EXPECT_TRUE(both.has_channel());
  EXPECT_TRUE(both.has_stream());
  EXPECT_TRUE(both.has_stream_in_channel());
  EXPECT_EQ(both.parts(), (std::vector{seg("@chan"), seg("video")}));

  const URL channel = URL::parse("@chan");
  EXPECT_FALSE(channel.has_stream());
  EXPECT_FALSE(channel.has_stream_in_channel());
  EXPECT_EQ(channel.parts(), std::vector{seg("@chan")});

  const URL stream = URL::parse("video");
  EXPECT_FALSE(stream.has_channel());
  EXPECT_EQ(stream.parts(), std::vector{seg("video")});
}

TEST(PathSegment, ClaimIdKindsAndDict) {
  const PathSegment shortid = URL::parse("vorn://video#ab").stream.value();
  EXPECT_TRUE(shortid.is_shortid());
  EXPECT_FALSE(shortid.is_fullid());
  const PathSegment fullid = URL::parse("video:" + kFullId).stream.value();
  EXPECT_TRUE(fullid.is_fullid());
  EXPECT_FALSE(fullid.is_shortid());
  const PathSegment plain = seg("video", nullopt, "3");
  EXPECT_FALSE(plain.is_shortid());
  EXPECT_FALSE(plain.is_fullid());

  EXPECT_EQ(shortid.to_dict(), (nlohmann::json{{"name", "video"}, {"claim_id", "ab"}}));
  EXPECT_EQ(plain.to_dict(), (nlohmann::json{{"name", "video"}, {"amount_order", "3"}}));
  EXPECT_EQ(seg("@c").to_dict(), (nlohmann::json{{"name", "@c"}}));
}

// Expected values from Python's unicodedata.normalize("NFD", s).casefold().
TEST(NormalizeName, DecomposesThenFoldsCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Video", "video"},
      {"Ünïcødé", "u\u0308ni\u0308c\u00f8de\u0301"},
      {"Straße", "strasse"},  // full folding, not simple lower-casing
      {"ΣΑΣ", "\u03c3\u03b1\u03c3"},
      {"\ufb01le", "file"},
      {"İstanbul", "i\u0307stanbul"},
      {"\u1f80", "\u03b1\u0313\u03b9"},
      {"ÅNGSTRÖM\u212b", "a\u030angstro\u0308ma\u030a"},
      {"@Chan", "@chan"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(normalize_name(name), expected);
  }
  EXPECT_EQ(URL::parse("vorn://@Ünïcødé").channel->normalized(), "@u\u0308ni\u0308c\u00f8de\u0301");
}

// The same names, and more, against /usr/bin/python3 itself.
TEST(NormalizeName, MatchesPythonUnicodedata) {
  if (!test::program_exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  const std::vector<std::string> names = {
      "Caf\u00e9",  // composed accent
      "Cafe\u0301",  // the same, decomposed
      "\u1e9e\u00df",  // capital and small sharp s
      "\u0130stanbul",  // capital I with dot above
      "\u039f\u0394\u039f\u03a3 \u03bf\u03b4\u03bf\u03c2",  // final sigma, upper and lower
      "\u65e5\u672c\u8a9e",  // CJK stays as it is
      "\u3300\uff21\ufb01",  // compatibility forms stay: NFD, not NFKD
      "\ud55c\uad6d\uc5b4",  // Hangul syllables decompose into jamo
      "\u1f88\u0345",  // Greek with ypogegrammeni
      "\u212b\u2126\u212a",  // Angstrom, Ohm and Kelvin signs
      "\u01c5\u0149\u1e96",  // titlecase digraph and letters that fold to two
      "@Chan-N\u00e4me_1",
      "\U0001d400\U00010400",  // mathematical bold A, Deseret capital long I
  };
  std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                "import sys, unicodedata\n"
                                "for s in sys.argv[1:]:\n"
                                "    print(unicodedata.normalize('NFD', s).casefold().encode().hex())"};
  argv.insert(argv.end(), names.begin(), names.end());
  const auto result = test::run_process(argv);
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(utils::hex_encode(normalize_name(name)), expected);
  }
}

TEST(NormalizeName, RejectsTextThatIsNotUtf8) {
  for (const char* bad : {"a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe6\x97"}) {
    EXPECT_THROW(normalize_name(bad), error::ValueError);
  }
}

TEST(NameValidation, StreamNames) {
  for (const char* good : {"video", "Ünïcødé", "a-b.c"}) EXPECT_TRUE(is_valid_stream_name(good)) << good;
  for (const char* bad : {"", "@chan", "video:abc", "video$1", "vorn://video", "@chan/video", "vid eo", "a/b"})
    EXPECT_FALSE(is_valid_stream_name(bad)) << bad;
}

TEST(NameValidation, ChannelNames) {
  for (const char* good : {"@chan", "@Ünïcødé"}) EXPECT_TRUE(is_valid_channel_name(good)) << good;
  for (const char* bad : {"", "@", "chan", "@chan:ab", "@chan$1", "@chan/video", "vorn://@chan", "@ch an"})
    EXPECT_FALSE(is_valid_channel_name(bad)) << bad;
}

}  // namespace
}  // namespace vorn::schema
