// Attribute wrappers: fee views and editing, language tags, locations, tags, claim
// references and file sources.
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/attrs.h"
#include "schema/types/v2/claim.pb.h"
#include "support/temp_dir.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using json = nlohmann::json;

// Runs the action and returns the message of any error::Error it throws, or "no error" when
// nothing is thrown, so a missing throw and a wrong message both show up as a plain string
// mismatch; exceptions of other types are not caught and escape to the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "no error";
}

// Setting a Decimal through a currency setter stores an integer count of the currency's smallest
// unit. VRC and BTC scale by 10^8 and drop the fraction, so 0.000000019 becomes 1.9 and then 1.
// USD scales by 100 and rounds up, so 1.001 becomes 100.1 and then 101, and 0.001 becomes 1 cent.
// Reading back gives the stored units as a decimal with trailing zeros dropped, so "1.00" reads as
// "1".
TEST(Fee, DecimalViewsScaleIntoTheSmallestUnit) {
  const struct {
    const char* currency;
    const char* amount;
    std::uint64_t stored;
    const char* read_back;
  } cases[] = {
      {"vrc", "1.5", 150000000, "1.5"},
      {"vrc", "0.000000019", 1, "0.00000001"},  // cut to whole dewies
      {"vrc", "0.000000009", 0, "0"},
      {"btc", "21000000", 2100000000000000, "21000000"},
      {"btc", "0.123456789", 12345678, "0.12345678"},
      {"usd", "1.001", 101, "1.01"},  // rounded up to whole cents
      {"usd", "1.00", 100, "1"},
      {"usd", "0.001", 1, "0.01"},
  };
  // Each case starts from an empty message, so nothing set by an earlier case can leak into the
  // next one.
  for (const auto& c : cases) {
    pb::Fee message;
    Fee fee(message);
    const auto amount = Decimal::parse(c.amount);
    const std::string currency = c.currency;
    // Only the setter matching the case's currency string runs; the other two comparisons are
    // false.
    if (currency == "vrc") fee.set_vrc(amount);
    if (currency == "btc") fee.set_btc(amount);
    if (currency == "usd") fee.set_usd(amount);
    // message.amount() is the raw stored integer, checked separately from the decimal view built
    // from it.
    EXPECT_EQ(message.amount(), c.stored) << c.currency << " " << c.amount;
    // ASSERT stops this case before the next line dereferences an empty optional.
    ASSERT_TRUE(fee.amount()) << c.amount;
    EXPECT_EQ(fee.amount()->to_string(), c.read_back) << c.currency << " " << c.amount;
  }
}

// A fresh Fee has no currency and no amount. After set_pennies(250) it reads as USD 2.5 (250 /
// 100). Each getter for another currency throws with its own message, and set_dewies switches the
// currency to VRC. A negative decimal is refused with ValueError.
TEST(Fee, ViewsOfAnotherCurrencyFail) {
  pb::Fee message;
  Fee fee(message);
  EXPECT_EQ(fee.currency(), std::nullopt);
  EXPECT_EQ(fee.amount(), std::nullopt);
  fee.set_pennies(250);
  EXPECT_EQ(fee.currency(), "USD");
  EXPECT_EQ(fee.usd(), Decimal::parse("2.5"));
  EXPECT_EQ(error_of([&] { fee.vrc(); }), "VRC can only be returned for VRC fees.");
  EXPECT_EQ(error_of([&] { fee.dewies(); }), "Dewies can only be returned for VRC fees.");
  EXPECT_EQ(error_of([&] { fee.btc(); }), "BTC can only be returned for BTC fees.");
  EXPECT_EQ(error_of([&] { fee.satoshis(); }), "Satoshies can only be returned for BTC fees.");
  fee.set_dewies(7);
  EXPECT_EQ(fee.currency(), "VRC");
  EXPECT_EQ(error_of([&] { fee.usd(); }), "USD can only be returned for USD fees.");
  EXPECT_EQ(error_of([&] { fee.pennies(); }), "Pennies can only be returned for USD fees.");
  EXPECT_THROW(fee.set_vrc(Decimal::parse("-1")), error::ValueError);
}

// update(address, currency, amount) takes optional parts. An amount needs a currency unless one is
// already stored, a currency needs an amount, and an address needs both.
TEST(Fee, UpdateFollowsTheApiRules) {
  // A 25-byte payload; update takes its base58 text, and address_bytes must decode back to these
  // bytes.
  const Bytes address_bytes(25, 0x55);
  const std::string address = utils::base58_encode(address_bytes);
  pb::Fee message;
  Fee fee(message);
  EXPECT_EQ(error_of([&] { fee.update(std::nullopt, std::nullopt, Decimal(1)); }),
            "In order to set a fee amount, please specify a fee currency.");
  EXPECT_EQ(error_of([&] { fee.update(std::nullopt, "eur", Decimal(1)); }),
            "Missing or unknown currency provided: eur");
  EXPECT_EQ(error_of([&] { fee.update(std::nullopt, "USD", std::nullopt); }),
            "In order to set a fee currency, please specify a fee amount.");
  EXPECT_EQ(error_of([&] { fee.update(address, std::nullopt, std::nullopt); }),
            "In order to set a fee address, please specify a fee amount and currency.");
  // An empty serialized size shows that none of the four refused updates wrote any field before
  // failing.
  EXPECT_EQ(message.ByteSizeLong(), 0u);

  // With all three parts given, "USD" and 1.001 store 101 pennies, rounded up as in the decimal
  // views.
  fee.update(address, "USD", Decimal::parse("1.001"));
  EXPECT_EQ(fee.pennies(), 101u);
  EXPECT_EQ(fee.address(), address);
  EXPECT_EQ(fee.address_bytes(), address_bytes);
  // A later amount without a currency keeps the current one.
  fee.update(std::nullopt, std::nullopt, Decimal(3));
  // 3 with the stored USD currency gives 3 × 100 pennies.
  EXPECT_EQ(fee.pennies(), 300u);
}

// set_langtag splits a tag into language, optional script and optional region. The region is also
// stored as a Location enum, so the numeric region "419" maps to R419. langtag() rebuilds exactly
// the tag that was set.
TEST(Language, TagsSplitIntoLanguageScriptAndRegion) {
  const struct {
    const char* tag;
    const char* language;
    const char* script;
    const char* region;
    int stored_region;
  } cases[] = {
      {"en", "en", nullptr, nullptr, 0},
      {"zh-Hant-TW", "zh", "Hant", "TW", pb::Location::TW},
      {"es-419", "es", nullptr, "419", pb::Location::R419},
      {"ru-RU", "ru", nullptr, "RU", pb::Location::RU},
      {"sr-Latn", "sr", "Latn", nullptr, 0},
  };
  for (const auto& c : cases) {
    pb::Language message;
    Language language(message);
    language.set_langtag(c.tag);
    EXPECT_EQ(language.language(), c.language);
    EXPECT_EQ(language.script(), c.script ? std::optional<std::string>(c.script) : std::nullopt) << c.tag;
    EXPECT_EQ(language.region(), c.region ? std::optional<std::string>(c.region) : std::nullopt) << c.tag;
    // A tag with no region leaves the stored region at 0.
    EXPECT_EQ(static_cast<int>(message.region()), c.stored_region) << c.tag;
    EXPECT_EQ(language.langtag(), c.tag);
  }
}

// Each refused append throws before touching the claim, so the language count stays 0. Accepted
// tags keep the order in which they were appended.
TEST(Language, BadTagsFailAndAddNothing) {
  pb::Claim claim;
  LanguageList languages(claim);
  // Names must match the enums in their case; a part of no known shape is left over.
  EXPECT_THROW(languages.append("en-us"), error::ValueError);
  EXPECT_THROW(languages.append("EN"), error::ValueError);
  // A well-formed "en-US" followed by an extra "x" part is refused as a whole, with the full tag
  // in the message.
  EXPECT_EQ(error_of([&] { languages.append("en-US-x"); }), "Failed to parse language tag: en-US-x");
  EXPECT_EQ(claim.languages_size(), 0);
  languages.append("fr");
  languages.append("pt-BR");
  EXPECT_EQ(languages.langtags(), (std::vector<std::string>{"fr", "pt-BR"}));
}

// from_value takes colon-separated text, JSON text or a JSON object. Two colon parts are
// latitude:longitude. Other counts fill country, state, city, code, latitude and longitude in that
// order, and empty parts stay unset. to_dict always shows coordinates as strings, including the
// number 151.2093 given in a JSON object.
TEST(Location, TextAndJsonForms) {
  const struct {
    json value;
    json expected;
  } cases[] = {
      {"US:NH:Manchester:03101:42.990605:-71.460989",
       {{"country", "US"}, {"state", "NH"}, {"city", "Manchester"}, {"code", "03101"},
        {"latitude", "42.990605"}, {"longitude", "-71.460989"}}},
      {"42.99:-71.46", {{"latitude", "42.99"}, {"longitude", "-71.46"}}},
      {"US", {{"country", "US"}}},
      {"US::Boston", {{"country", "US"}, {"city", "Boston"}}},
      {"::::1.5:2.5", {{"latitude", "1.5"}, {"longitude", "2.5"}}},
      {"-90:180", {{"latitude", "-90"}, {"longitude", "180"}}},
      {"1.123456789:0", {{"latitude", "1.1234567"}}},  // truncated to 7 places; zero is unset
      {R"({"country": "CA", "city": "Montreal", "latitude": "45.5"})",
       {{"country", "CA"}, {"city", "Montreal"}, {"latitude", "45.5"}}},
      {{{"country", "AU"}, {"longitude", 151.2093}}, {{"country", "AU"}, {"longitude", "151.2093"}}},
  };
  for (const auto& c : cases) {
    pb::Location message;
    Location location(message);
    location.from_value(c.value);
    // dump() names the input in the failure output, whether it was text or an object.
    EXPECT_EQ(location.to_dict(), c.expected) << c.value.dump();
  }
}

// Bounds are checked exactly: 91 and -180.0000001 fall just outside. The integer 42 cannot be a
// country. Cut-short JSON text, an unknown key and very deeply nested JSON text are all refused
// with ValueError.
TEST(Location, OutOfRangeAndUnparsableValuesFail) {
  pb::Location message;
  Location location(message);
  EXPECT_EQ(error_of([&] { location.from_value("91:0"); }), "Latitude must be between -90 and 90 degrees.");
  EXPECT_EQ(error_of([&] { location.from_value("0:-180.0000001"); }),
            "Longitude must be between -180 and 180 degrees.");
  EXPECT_EQ(error_of([&] { location.from_value(42); }), "Could not parse country value: 42");
  EXPECT_THROW(location.from_value("XX"), error::ValueError);           // no such country
  EXPECT_THROW(location.from_value("1.2.3:4"), error::ValueError);      // not a decimal
  EXPECT_THROW(location.from_value("{\"country\": "), error::ValueError);
  EXPECT_THROW(location.from_value(json{{"planet", "Mars"}}), error::ValueError);
  EXPECT_THROW(location.from_value("{\"city\": " + std::string(100, '[') + std::string(100, ']') + "}"),
               error::ValueError);
}

// normalize_tag lowercases, drops punctuation such as '!', '#' and the apostrophe, and turns '~'
// into a space. It collapses each run of two or more whitespace characters into one space and
// trims both ends. Invalid UTF-8 throws.
TEST(Tags, NormalisedAndDeduplicated) {
  const struct {
    const char* tag;
    const char* normalized;
  } cases[] = {
      {"  Hello!!  World#  ", "hello world"},
      {"Rock'n'Roll", "rocknroll"},
      {"a~b", "a b"},
      {"tab\tkept", "tab\tkept"},  // a single whitespace character is not a run
      {"x\t\n y", "x y"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ lowercased beyond ASCII
      {"a\xc2\xa0\xc2\xa0" "b", "a b"},            // no-break spaces are whitespace
      {"###", ""},
  };
  // A tag made only of punctuation normalises to the empty string rather than failing.
  for (const auto& c : cases) EXPECT_EQ(normalize_tag(c.tag), c.normalized) << c.tag;
  EXPECT_THROW(normalize_tag("\xff"), error::ValueError);

  pb::Claim claim;
  TagList tags(claim);
  // TagList::append normalises each tag and skips empty results and duplicates: "mature" repeats
  // "Mature", "  " becomes empty, and "NEWS!" repeats "news".
  for (const char* tag : {"Mature", "mature", "  ", "news", "NEWS!"}) tags.append(tag);
  EXPECT_EQ(tags.values(), (std::vector<std::string>{"mature", "news"}));

  const std::vector<std::string> raw{"A", "a", "", "b  b", "B B"};
  // clean_tags applies the same normalisation and deduplication, but its order is not relied on,
  // so the result is sorted before comparing.
  auto cleaned = clean_tags(raw);
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, (std::vector<std::string>{"a", "b b"}));
}

// A claim id is 40 hex characters and is stored as 20 bytes in reverse order. The first stored
// byte 0x33 is the id's last byte pair, the last stored byte 0x00 is its first, and ids() reverses
// them back.
TEST(ClaimReferences, IdsAreReversedHashes) {
  pb::ClaimList message;
  ClaimList list(message);
  const std::string id = "00112233445566778899aabbccddeeff00112233";
  list.append(id);
  list.append("ffeeddccbbaa99887766554433221100ffeeddcc");
  EXPECT_EQ(list.ids(), (std::vector<std::string>{id, "ffeeddccbbaa99887766554433221100ffeeddcc"}));
  EXPECT_EQ(static_cast<unsigned char>(message.claim_references(0).claim_hash()[0]), 0x33);
  EXPECT_EQ(static_cast<unsigned char>(message.claim_references(0).claim_hash()[19]), 0x00);
  // Appends with a wrong length or non-hex characters throw and add nothing, so the size stays 2.
  EXPECT_THROW(list.append("abc"), error::ValueError);
  EXPECT_THROW(list.append(std::string(40, 'g')), error::ValueError);
  EXPECT_EQ(list.size(), 2u);
}

// Country enums map to their names, except that R419 drops its leading 'R' because the rest is all
// digits. Unknown names and out-of-range numbers throw.
TEST(Country, RegionsDropTheirPrefixOnlyForDigits) {
  EXPECT_EQ(country_int_to_str(pb::Location::US), "US");
  EXPECT_EQ(country_int_to_str(pb::Location::RU), "RU");
  EXPECT_EQ(country_int_to_str(pb::Location::R419), "419");
  EXPECT_EQ(country_str_to_int("419"), pb::Location::R419);
  EXPECT_EQ(country_str_to_int("RU"), pb::Location::RU);
  EXPECT_THROW(country_str_to_int("XX"), error::ValueError);
  EXPECT_THROW(country_int_to_str(10000), error::ValueError);
}

// update(path) fills the name from the file name, the media type, the byte size, and the file hash
// as hex SHA-384 of the whole content, and it returns the stream kind "video".
TEST(Source, UpdateFromAFile) {
  test::TempDir dir;
  const auto path = dir / "clip.mp4";
  std::string content(40000, 'x');  // more than two read chunks
  // The first 24 bytes form an MP4 file-type header; the length is passed explicitly because the
  // bytes contain NULs.
  content.replace(0, 24, std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24));
  std::ofstream(path, std::ios::binary) << content;

  pb::Source message;
  Source source(message);
  EXPECT_EQ(source.update(path), "video");
  EXPECT_EQ(source.name(), "clip.mp4");
  EXPECT_EQ(source.media_type(), "video/mp4");
  EXPECT_EQ(source.size(), content.size());
  EXPECT_EQ(source.file_hash(), utils::hex_encode(utils::sha384(content)));

  // A path that does not exist throws MissingPublishedFileError, and a zero-byte file is refused
  // with its path in the message.
  EXPECT_THROW(source.update(dir / "missing.mp4"), error::MissingPublishedFileError);
  std::ofstream(dir / "empty.txt").close();
  EXPECT_EQ(error_of([&] { source.update(dir / "empty.txt"); }), "Cannot publish empty file: " + (dir / "empty.txt").string());
}

// set_sd_hash stores hex bytes and reads them back lowercased. set_field sets a field by name: it
// returns true when the name is known, false when it is unknown, and throws when the value's type
// does not fit.
TEST(Source, HexFieldsAndNamedFields) {
  pb::Source message;
  Source source(message);
  source.set_sd_hash("ABCDEF");
  EXPECT_EQ(source.sd_hash(), "abcdef");
  EXPECT_EQ(source.sd_hash_bytes(), (Bytes{0xab, 0xcd, 0xef}));
  EXPECT_THROW(source.set_bt_infohash("xyz"), error::ValueError);
  EXPECT_TRUE(source.set_field("url", "https://example.invalid/a.png"));
  EXPECT_TRUE(source.set_field("size", 12));
  EXPECT_FALSE(source.set_field("colour", "red"));
  EXPECT_THROW(source.set_field("size", "twelve"), error::ValueError);
  EXPECT_EQ(source.url(), "https://example.invalid/a.png");
  EXPECT_EQ(source.size(), 12u);
}

}  // namespace
}  // namespace vorn::schema
