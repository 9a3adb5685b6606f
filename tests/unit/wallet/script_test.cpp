/*
 * Exercises the script layer: how data pushes and integers are encoded, how bytes are tokenized,
 * and how templates build input and output scripts from named ScriptValues and match raw bytes
 * back to a template name. Scripts are built either through named constructors or through Script
 * with a family, a template and values, and parsing picks the template from the shape of the
 * tokens. A lenient parse leaves unmatched bytes with a null template or an empty name and no
 * values, while parse() throws; a template given as a hint is tried first. Regenerating a parsed
 * script must reproduce its bytes.
 */
#include "wallet/script.h"

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::wallet {
namespace {

// Two hex overloads: text to bytes and bytes to text.
Bytes hex(std::string_view text) { return utils::hex_decode(text); }
std::string hex(std::span<const std::uint8_t> bytes) { return utils::hex_encode(bytes); }

// The bytes write_push appends for data, starting from an empty buffer.
Bytes push(std::span<const std::uint8_t> data) {
  Bytes out;
  write_push(out, data);
  return out;
}

const Bytes kHash20(20, 0xAB);
const Bytes kSignature(71, 0x30);
const Bytes kPubkey(33, 0x02);

// The time-lock redeem script for height and kHash20, generated through the bare template with no
// family.
Bytes timelock_script(std::uint64_t height) {
  return Script(Script::Family::none, template_named("timelock"),
                ScriptValues{{"height", height}, {"pubkey_hash", kHash20}})
      .source();
}

TEST(ScriptPush, EncodingByLength) {
  // Lengths up to 75 take one length byte, 76 to 255 take 4c plus one byte, up to 65535 take 4d
  // plus two little-endian bytes, and larger ones take 4e plus four; 256 gives 4d then 0001, low
  // byte first.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "00"},     {1, "01"},       {75, "4b"},        {76, "4c4c"},
      {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"},
  };
  // Each push must start with its prefix, add nothing but the data, and tokenize to exactly one
  // token.
  for (const auto& [size, prefix] : cases) {
    const Bytes data(size, 0x11);
    const Bytes encoded = push(data);
    const std::string p = prefix;
    EXPECT_EQ(hex(std::span(encoded).first(p.size() / 2)), p) << size;
    EXPECT_EQ(encoded.size(), p.size() / 2 + size) << size;
    const auto tokens = tokenize(encoded);
    ASSERT_EQ(tokens.size(), 1u) << size;
    if (size == 0) {
      EXPECT_EQ(tokens[0].kind, Token::Kind::opcode);  // an empty push is OP_0
    } else {
      EXPECT_EQ(tokens[0].kind, Token::Kind::data);
      EXPECT_EQ(tokens[0].data.size(), size);
    }
  }
  // One-byte values stay pushes, never OP_1..OP_16.
  EXPECT_EQ(hex(push(Bytes{5})), "0105");
}

TEST(ScriptPush, Integers) {
  // Little-endian with no spare bytes, except that a set top bit in the last byte needs a 00 after
  // it: 127 is 7f but 128 is 8000, and 32768 is 008000. INT64_MAX fills eight bytes with the top
  // bit clear.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8000"},
      {255, "ff00"},
      {1000, "e803"},
      {32768, "008000"},
      {0xFFFFFFFFull, "ffffffff00"},
      {static_cast<std::uint64_t>(INT64_MAX), "ffffffffffffff7f"},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(hex(encode_integer(value)), encoded) << value;
    EXPECT_EQ(decode_integer(hex(encoded)), value) << value;
  }
  // A value that would need a ninth byte cannot be pushed, nor read back.
  EXPECT_THROW(encode_integer(static_cast<std::uint64_t>(INT64_MAX) + 1), error::ValueError);
  // Nine bytes exceed the eight-byte limit whatever they hold, even all zero.
  EXPECT_THROW(decode_integer(Bytes(9, 0)), error::ValueError);
}

TEST(ScriptTokens, KindsAndTruncatedPushes) {
  const Bytes source =
      hex("00"
          "51"
          "60"
          "4f"
          "50"
          "6a"
          "0201ff"
          "4c0107");
  // Eight tokens: 00, 51, 60, 4f, 50 and 6a as single opcode bytes, then a two-byte push and a
  // one-byte push through 4c.
  const auto tokens = tokenize(source);  // data tokens are views into source
  ASSERT_EQ(tokens.size(), 8u);
  EXPECT_EQ(tokens[0].kind, Token::Kind::opcode);
  EXPECT_EQ(tokens[1].kind, Token::Kind::small_integer);
  // 51 reads as 1 and 60 as 16.
  EXPECT_EQ(tokens[1].value, 1);
  EXPECT_EQ(tokens[2].value, 16);
  EXPECT_EQ(tokens[3].kind, Token::Kind::opcode);  // 79 and 80 are neither pushes nor small integers
  EXPECT_EQ(tokens[4].kind, Token::Kind::opcode);
  EXPECT_EQ(hex(tokens[6].data), "01ff");
  // Both push forms yield only their data bytes. In the bad cases, 05010203 asks for five bytes
  // and has three, 4b and 4c lack their data or length, and 4effffffff00 asks for far more than
  // the one byte left.
  EXPECT_EQ(hex(tokens[7].data), "07");
  // A push that runs past the end is an error, never "the bytes that remain".
  for (const char* bad : {"05010203", "4b", "4c", "4c0501", "4d01", "4d050001", "4e01000000", "4effffffff00"})
    EXPECT_THROW(tokenize(hex(bad)), error::ValueError) << bad;
}

// A raw input script with the template name it must get, empty for no match.
struct InputCase {
  const char* what;
  Bytes source;
  const char* template_name;
};

TEST(InputScriptTemplates, ChosenByShape) {
  const Bytes timelock = timelock_script(500000);
  // One push is pubkey, two are pubkey_hash, three with a time-lock redeem script last are
  // script_hash+timelock; a third push that is no time lock, or a bare opcode, matches nothing,
  // while empty bytes are no_script.
  const InputCase cases[] = {
      {"one push", push(kSignature), "pubkey"},
      {"OP_0 as an empty push", hex("00"), "pubkey"},
      {"two pushes",
       [] {
         auto s = push(kSignature);
         auto k = push(kPubkey);
         s.insert(s.end(), k.begin(), k.end());
         return s;
       }(),
       "pubkey_hash"},
      {"three pushes, a time lock last",
       [&] {
         Bytes s = push(kSignature);
         for (const auto& p : {push(kPubkey), push(timelock)}) s.insert(s.end(), p.begin(), p.end());
         return s;
       }(),
       "script_hash+timelock"},
      {"three pushes, the last no time lock",
       [&] {
         Bytes s = push(kSignature);
         for (const auto& p : {push(kPubkey), push(kPubkey)}) s.insert(s.end(), p.begin(), p.end());
         return s;
       }(),
       ""},
      {"empty", Bytes{}, "no_script"},
      {"an opcode", hex("ac"), ""},
  };
  for (const auto& c : cases) {
    InputScript script(c.source);
    EXPECT_EQ(script.template_name(), c.template_name) << c.what;
  }
}

TEST(InputScriptTemplates, MultiSigSignaturesAndRedeemScript) {
  // Two signatures with three keys give a 2-of-3 redeem script whose counts read back as small
  // integers and whose keys read back as a list.
  const auto built = InputScript::redeem_multi_sig_script_hash({kSignature, kSignature}, {kPubkey, kPubkey, kPubkey});
  InputScript parsed(built.source());
  ASSERT_EQ(parsed.template_name(), "script_hash+multi_sig");
  EXPECT_TRUE(parsed.is_script_hash());
  EXPECT_EQ(parsed.values().list("signatures").size(), 2u);
  const Script& redeem = parsed.values().script("script");
  EXPECT_EQ(redeem.template_name(), "multi_sig");
  EXPECT_EQ(redeem.values().small_integer("signatures_count"), 2);
  EXPECT_EQ(redeem.values().small_integer("pubkeys_count"), 3);
  EXPECT_EQ(redeem.values().list("pubkeys").size(), 3u);
  // 17 keys do not fit a small integer.
  EXPECT_THROW(InputScript::redeem_multi_sig_script_hash({kSignature}, std::vector<Bytes>(17, kPubkey)),
               error::ValueError);
}

TEST(InputScriptTemplates, TimeLockRedeemScript) {
  // Built from height 1000 and kHash20; the expected bytes begin with the push 02 e803, which is
  // 1000 in the integer form of ScriptPush.Integers.
  const auto built = InputScript::redeem_time_lock_script_hash(kSignature, kPubkey, 1000, kHash20, std::nullopt);
  EXPECT_EQ(built.template_name(), "script_hash+timelock");
  const Script& redeem = built.values().script("script");
  EXPECT_EQ(hex(redeem.source()), "02e803b17576a914" + hex(kHash20) + "88ac");

  // Passing the redeem source instead of height and hash yields the same input script and reads
  // the height back from it.
  const auto from_source =
      InputScript::redeem_time_lock_script_hash(kSignature, kPubkey, std::nullopt, std::nullopt, redeem.source());
  EXPECT_EQ(from_source.source(), built.source());
  EXPECT_EQ(from_source.values().script("script").values().integer("height"), 1000u);

  // A height of zero counts as absent, so with no source the call fails with exactly this message.
  try {
    InputScript::redeem_time_lock_script_hash(kSignature, kPubkey, 0, kHash20, std::nullopt);
    FAIL() << "a zero height without a source must fail";
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "script_source or both height and pubkey_hash are required.");
  }
  // A source that is not a time-lock script is rejected too.
  EXPECT_THROW(InputScript::redeem_time_lock_script_hash(kSignature, kPubkey, std::nullopt, std::nullopt, hex("ac")),
               error::ValueError);
}

TEST(InputScriptTemplates, TimeLockHeightsFitTheLockTimeField) {
  // Builds a three-push spend whose redeem script is a chosen height push followed by the bytes
  // that follow the height in the TimeLockRedeemScript expectation.
  const auto spend_with_height_push = [&](const Bytes& height_push) {
    Bytes redeem = height_push;
    const Bytes tail = hex("b17576a914" + hex(kHash20) + "88ac");
    redeem.insert(redeem.end(), tail.begin(), tail.end());
    Bytes s = push(kSignature);
    for (const auto& p : {push(kPubkey), push(redeem)}) s.insert(s.end(), p.begin(), p.end());
    return InputScript(s);
  };
  // ffffffff00 is 2^32 - 1 in the integer form, the largest value that fits the lock-time field,
  // and it still matches.
  EXPECT_EQ(spend_with_height_push(push(hex("ffffffff00"))).template_name(), "script_hash+timelock");
  EXPECT_EQ(spend_with_height_push(push(hex("0000000001"))).template_name(), "");          // 2^32
  EXPECT_EQ(spend_with_height_push(push(hex("010000000000000000"))).template_name(), "");  // 9 bytes
  // Generating with 2^32 fails outright instead of producing a script that would not parse back as
  // a time lock.
  EXPECT_THROW(Script(Script::Family::none, template_named("timelock"),
                      ScriptValues{{"height", std::uint64_t{1} << 32}, {"pubkey_hash", kHash20}}),
               error::ValueError);
}

// A built output script with the name and the predicate results its parsed copy must show.
struct OutputCase {
  const char* template_name;
  OutputScript script;
  bool pay_pubkey_hash, pay_script_hash, claim_name, update_claim, support_claim, support_claim_data;
};

TEST(OutputScriptTemplates, BuiltScriptsParseBackWithTheirPredicates) {
  const Bytes name{'n', 'a', 'm', 'e'}, payload{0x00, 0x0a, 0x01}, claim_id(20, 0x01);
  const OutputCase cases[] = {
      {"pay_pubkey_hash", OutputScript::pay_pubkey_hash(kHash20), true, false, false, false, false, false},
      {"pay_script_hash", OutputScript::pay_script_hash(kHash20), false, true, false, false, false, false},
      {"return_data", OutputScript::return_data(payload), false, false, false, false, false, false},
      {"claim_name+pay_pubkey_hash", OutputScript::pay_claim_name_pubkey_hash(name, payload, kHash20), true, false,
       true, false, false, false},
      {"update_claim+pay_pubkey_hash", OutputScript::pay_update_claim_pubkey_hash(name, claim_id, payload, kHash20),
       true, false, false, true, false, false},
      {"support_claim+pay_pubkey_hash", OutputScript::pay_support_pubkey_hash(name, claim_id, kHash20), true, false,
       false, false, true, false},
      {"support_claim+data+pay_pubkey_hash",
       OutputScript::pay_support_data_pubkey_hash(name, claim_id, payload, kHash20), true, false, false, false, true,
       true},
  };
  // Parsing from the source alone must find the same template the builder used.
  for (const auto& c : cases) {
    const OutputScript parsed(c.script.source());
    EXPECT_EQ(parsed.template_name(), c.template_name);
    EXPECT_EQ(parsed.is_pay_pubkey_hash(), c.pay_pubkey_hash) << c.template_name;
    EXPECT_EQ(parsed.is_pay_script_hash(), c.pay_script_hash) << c.template_name;
    EXPECT_EQ(parsed.is_claim_name(), c.claim_name) << c.template_name;
    EXPECT_EQ(parsed.is_update_claim(), c.update_claim) << c.template_name;
    EXPECT_EQ(parsed.is_support_claim(), c.support_claim) << c.template_name;
    EXPECT_EQ(parsed.is_support_claim_data(), c.support_claim_data) << c.template_name;
    // is_claim_involved covers claim, update and support, but not return data or plain payments.
    EXPECT_EQ(parsed.is_claim_involved(), c.claim_name || c.update_claim || c.support_claim) << c.template_name;
    EXPECT_EQ(parsed.is_return_data(), std::string_view(c.template_name) == "return_data");
    // Regenerating a parsed script gives back its bytes.
    OutputScript regenerated(c.script.source());
    // generate rebuilds the source from the parsed values, so equal bytes show that parse and
    // generate agree.
    regenerated.generate();
    EXPECT_EQ(regenerated.source(), c.script.source()) << c.template_name;
  }
}

TEST(OutputScriptTemplates, ClaimNameBytes) {
  const Bytes name{'c', 'a', 't'}, payload{0x00, 0x12};
  const auto script = OutputScript::pay_claim_name_pubkey_hash(name, payload, kHash20);
  // The name push 03 followed by c, a and t, the payload push 02 0012, then the rest of the
  // template and the pay_pubkey_hash part around kHash20.
  EXPECT_EQ(hex(script.source()),
            "b5"
            "03636174"
            "020012"
            "6d75"
            "76a914" +
                hex(kHash20) + "88ac");
}

TEST(OutputScriptTemplates, OtherShapes) {
  // A pushed 33-byte key then one opcode, a 0014 form with 20 bytes, a claim with a one-byte name
  // and an empty payload written as 00 over a script-hash payment, and an empty script.
  const std::pair<const char*, const char*> cases[] = {
      {"21"
       "02aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "ac",
       "pay_pubkey_full"},
      {"0014"
       "abababababababababababababababababababab",
       "pay_script_hash+segwit"},
      {"b5"
       "0161"
       "00"
       "6d75"
       "a914abababababababababababababababababababab87",
       "claim_name+pay_script_hash"},
      {"", "no_script"},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(OutputScript(hex(source)).template_name(), name) << source;
  // is_pay_pubkey holds for the full-key form.
  EXPECT_TRUE(OutputScript(hex(cases[0].first)).is_pay_pubkey());
}

TEST(OutputScriptTemplates, UnmatchedScriptsAreNonStandardAndNeverThrow) {
  // Some sources, such as 4c05, are truncated pushes, yet constructing the script still does not
  // throw.
  for (const char* source : {"6a", "76a9", "ff", "76a91488ac", "b5016100", "4c05", "0203", "51", "6a4c"}) {
    const OutputScript script(hex(source));
    EXPECT_EQ(script.script_template(), nullptr) << source;
    EXPECT_FALSE(script.is_standard());
    EXPECT_FALSE(script.is_pay_pubkey_hash());
    EXPECT_FALSE(script.is_claim_involved());
    // An unmatched script carries no values at all.
    EXPECT_TRUE(script.values().empty());
    // The strict parse reports it.
    OutputScript strict(hex(source));
    // parse() on unmatched bytes throws ValueError, and its message ends with the source in
    // lowercase hex.
    try {
      strict.parse();
      FAIL() << source;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("No matching templates for source: ") + source);
    }
  }
}

TEST(OutputScriptTemplates, HintIsTriedFirst) {
  // "6a00" is return_data with empty data; as a hint, return_data wins at once.
  OutputScript script(hex("6a00"), &template_named("return_data"));
  EXPECT_EQ(script.template_name(), "return_data");
  // The data reads back empty, so 00 parses as an empty push here too.
  EXPECT_TRUE(script.values().bytes("data").empty());
  // A subscript template as hint parses a redeem script that no family lists.
  auto redeem = Script::from_source_with_template(timelock_script(7), template_named("timelock"));
  // The height pushed as 7 reads back through the hinted template.
  EXPECT_EQ(redeem.values().integer("height"), 7u);
}

TEST(ScriptValues, TypedReads) {
  ScriptValues values{{"a", Bytes{1}}, {"n", std::uint64_t{5}}};
  // set replaces the value under an existing key, so the size stays 2.
  values.set("a", Bytes{2});
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values.bytes("a"), Bytes{2});
  EXPECT_EQ(values.integer("n"), 5u);
  // Reading a value as the wrong type is a KeyError, the same as reading a missing key.
  EXPECT_THROW(values.bytes("n"), error::KeyError);
  EXPECT_THROW(values.bytes("missing"), error::KeyError);
  // An unknown template name also throws KeyError.
  EXPECT_THROW(template_named("nope"), error::KeyError);
}

TEST(ScriptValues, GenerationNeedsEveryValue) {
  // With no values at all, generation stops on a missing key.
  EXPECT_THROW(generate_script(template_named("pay_pubkey_hash"), ScriptValues{}), error::KeyError);
  // Every key is present, but the counts do not agree with the empty pubkeys list, and that is a
  // ValueError rather than a KeyError.
  EXPECT_THROW(generate_script(template_named("multi_sig"), ScriptValues{{"signatures_count", SmallInteger{0}},
                                                                         {"pubkeys", std::vector<Bytes>{}},
                                                                         {"pubkeys_count", SmallInteger{1}}}),
               error::ValueError);
}

}  // namespace
}  // namespace vorn::wallet
