// Claims, supports and purchases: framing, kinds, the two legacy readers, the JSON form and
// editing from API values.
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/claim.h"
#include "schema/media_metadata.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "schema/types/legacy/legacy_claim.pb.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/base58.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using json = nlohmann::json;

// Forty hex characters, that is 20 bytes, chosen so that reversed byte order is easy to see in
// expected values.
const std::string kClaimId = "00112233445566778899aabbccddeeff00112233";
const std::string kOtherId = "ffeeddccbbaa99887766554433221100ffeeddcc";

// The same helper as in the attribute tests: it returns the caught error::Error message, or "no
// error" when nothing is thrown.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "no error";
}

// protoc's own reading of the bytes, knowing nothing of our schema.
std::string decode_raw(const std::string& bytes) {
  // It feeds the bytes to the protoc binary at a fixed path and returns its printed output of
  // field numbers and values.
  return test::run_process({"/usr/bin/protoc", "--decode_raw"}, bytes).output;
}

// Hex text to raw bytes held in a std::string, the form protobuf bytes setters take.
std::string bytes_of(std::string_view hex) {
  const auto bytes = utils::hex_decode(hex);
  return std::string(bytes.begin(), bytes.end());
}

// Unsigned framing is a 0x00 byte followed by the message, so an empty claim is one byte. Signed
// framing is 0x01, a 20-byte channel hash, a 64-byte signature and then the message. Decoding this
// framing gives version 2.
TEST(ClaimFraming, UnsignedAndSignedLayouts) {
  Claim empty;
  EXPECT_EQ(empty.to_bytes(), std::string(1, '\x00'));
  EXPECT_EQ(empty.size(), 1u);

  Claim claim;
  claim.stream().set_title("x");
  const std::string message = claim.to_message_bytes();
  claim.set_signing_channel_id(kClaimId);
  claim.signature = std::vector<std::uint8_t>(64, 0xab);
  const std::string bytes = claim.to_bytes();
  // 85 = 1 marker byte + 20 hash bytes + 64 signature bytes.
  ASSERT_EQ(bytes.size(), 85 + message.size());
  EXPECT_EQ(bytes[0], '\x01');
  // The channel hash in internal order: the claim id's bytes reversed.
  EXPECT_EQ(utils::hex_encode(std::string_view(bytes).substr(1, 20)), "33221100ffeeddccbbaa99887766554433221100");
  // The signature takes bytes 21 to 84, directly after the hash.
  EXPECT_EQ(bytes.substr(21, 64), std::string(64, '\xab'));
  EXPECT_EQ(bytes.substr(85), message);

  const Claim back = Claim::from_bytes(bytes);
  EXPECT_EQ(back.version, 2);
  EXPECT_TRUE(back.is_signed());
  EXPECT_EQ(back.signing_channel_id(), kClaimId);
  EXPECT_EQ(back.signature, claim.signature);
  // Re-encoding the decoded claim reproduces the exact bytes.
  EXPECT_EQ(back.to_bytes(), bytes);

  // Clearing the signature also drops the channel hash, so the claim falls back to the one-byte
  // unsigned framing.
  claim.clear_signature();
  EXPECT_FALSE(claim.is_signed());
  EXPECT_EQ(claim.signing_channel_hash, std::nullopt);
  EXPECT_EQ(claim.to_bytes(), std::string(1, '\x00') + message);

  // A signature that does not fit the framing cannot be written.
  claim.signature = std::vector<std::uint8_t>(63, 1);
  claim.set_signing_channel_id(kClaimId);
  // A 63-byte signature cannot be written, because the framing fixes it at 64 bytes.
  EXPECT_THROW(claim.to_bytes(), error::ValueError);
}

// protoc shows the stream as field 1, holding the source (1) with the sd hash as two raw bytes (6)
// and the fee (6) with currency 3 and amount 101. 101 is 1.001 USD rounded up to cents. Title (8)
// and the tag lowercased to "gaming" (11) sit on the outer claim message, not inside the stream.
TEST(ClaimFraming, MessageBytesAsProtocReadsThem) {
  Claim claim;
  auto stream = claim.stream();
  stream.set_title("T");
  stream.source().set_sd_hash("abcd");
  stream.fee().set_usd(Decimal::parse("1.001"));
  stream.tags().append("Gaming");
  EXPECT_EQ(decode_raw(claim.to_message_bytes()), R"(1 {
  1 {
    6: "\253\315"
  }
  6 {
    1: 3
    3: 101
  }
}
8: "T"
11: "gaming"
)");
}

// Every case must throw DecodeError, and the message is compared only when the case gives one.
TEST(ClaimFraming, MalformedBytesAreDecodeErrors) {
  const struct {
    std::string bytes;
    const char* message;  // nullptr: any decode error
  } cases[] = {
      {"", "Could not determine message format version."},
      {std::string("\x01", 1) + std::string(40, 'a'), nullptr},      // signed, cut short
      {std::string("\x00\x0a\x05\x0a", 4), nullptr},                 // message runs past the end
      {std::string("\x02\x0a\x00", 3), nullptr},                     // not a legacy message either
      {"{\"title\": ", "Could not parse JSON."},
      {"{\"a\": " + std::string(50, '[') + std::string(50, ']') + "}", "Could not parse JSON."},
      {"[1, 2]", nullptr},
  };
  for (const auto& c : cases) {
    try {
      Claim::from_bytes(c.bytes);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "parsed: " << testing::PrintToString(c.bytes);
    } catch (const DecodeError& e) {
      if (c.message) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

// The signed header is 1 + 20 + 64 bytes: anything shorter is a decode error for claims and
// supports alike, and exactly the header is a signed empty message.
TEST(ClaimFraming, SignedPayloadShorterThanItsHeader) {
  // Every size from 1 to 84 is at least one byte short of the header, and Claim and Support both
  // refuse it.
  for (const std::size_t size : {1u, 2u, 21u, 22u, 84u}) {
    SCOPED_TRACE(size);
    // The marker byte 0x01 followed by size - 1 filler bytes, so the whole input is exactly size
    // bytes long.
    const std::string bytes = "\x01" + std::string(size - 1, '\x0a');
    EXPECT_THROW(Claim::from_bytes(bytes), DecodeError);
    EXPECT_THROW(Support::from_bytes(bytes), DecodeError);
  }
  // Exactly 85 bytes: hash bytes 0x11, signature bytes 0x22 and no message after them.
  const std::string header = "\x01" + std::string(20, '\x11') + std::string(64, '\x22');
  const Claim claim = Claim::from_bytes(header);
  EXPECT_TRUE(claim.is_signed());
  EXPECT_EQ(claim.signature, Bytes(64, 0x22));
  EXPECT_EQ(claim.to_message_bytes(), "");
  EXPECT_EQ(claim.to_bytes(), header);
  EXPECT_TRUE(Support::from_bytes(header).is_signed());
}

// Values that only a newer schema names still decode, and the JSON form shows them as numbers.
TEST(ClaimJson, UnknownEnumValuesShowAsNumbers) {
  // Enum numbers outside the known values survive decoding: currency 9, script 777, regions 888
  // and 999, and list type 5. to_dict shows each as an integer while known values stay names. A
  // language with only its language set shows as a plain tag, and one with extra unknown parts
  // shows as an object.
  pb::Claim message;
  auto* fee = message.mutable_stream()->mutable_fee();
  fee->set_currency(static_cast<pb::Fee::Currency>(9));
  fee->set_amount(12345);
  message.add_languages()->set_language(pb::Language::fr);
  auto* newer = message.add_languages();
  newer->set_language(pb::Language::en);
  newer->set_script(static_cast<pb::Language::Script>(777));
  newer->set_region(static_cast<pb::Location::Country>(888));
  auto* location = message.add_locations();
  location->set_country(static_cast<pb::Location::Country>(999));
  location->set_city("Somewhere");
  Claim written(message);

  Claim claim = Claim::from_bytes(written.to_bytes());
  EXPECT_EQ(claim.to_dict(), (json{{"fee", {{"currency", 9}, {"amount", "12345"}}},
                                   {"languages", {"fr", {{"language", "en"}, {"script", 777}, {"region", 888}}}},
                                   {"locations", {{{"country", 999}, {"city", "Somewhere"}}}}}))
      << claim.to_dict().dump();
  // A fee whose currency is not known has no currency or amount view, even though to_dict still
  // shows its stored 12345.
  EXPECT_EQ(claim.stream().fee().currency(), std::nullopt);
  EXPECT_EQ(claim.stream().fee().amount(), std::nullopt);
  EXPECT_EQ(claim.to_bytes(), written.to_bytes());  // kept as they came

  pb::Claim list;
  list.mutable_collection()->set_list_type(static_cast<pb::ClaimList::ListType>(5));
  EXPECT_EQ(Claim::from_bytes(Claim(list).to_bytes()).to_dict(), (json{{"list_type", 5}}));
}

// An empty claim has no type. Asking for a kind makes it that kind, and asking for any other kind
// afterwards throws "Claim is not a ..." without changing it.
TEST(ClaimKinds, AskingForAKindMakesAnEmptyClaimThatKind) {
  Claim claim;
  EXPECT_EQ(claim.claim_type(), std::nullopt);
  claim.channel().set_email("a@example.invalid");
  EXPECT_TRUE(claim.is_channel());
  EXPECT_EQ(claim.claim_type(), "channel");
  EXPECT_EQ(error_of([&] { claim.stream(); }), "Claim is not a stream.");
  EXPECT_EQ(error_of([&] { claim.repost(); }), "Claim is not a repost.");
  EXPECT_EQ(error_of([&] { claim.collection(); }), "Claim is not a collection.");
  EXPECT_EQ(claim.channel().email(), "a@example.invalid");

  Claim repost;
  repost.repost().reference().set_claim_id(kClaimId);
  EXPECT_TRUE(repost.is_repost());
  EXPECT_EQ(repost.repost().reference().claim_id(), kClaimId);
}

// Reading accessors on an empty stream add nothing. The bytes stay 0x00, then field 1 with length
// 0, even after fee, source, media and to_dict are read.
TEST(ClaimKinds, ReadingNeverChangesTheBytes) {
  Claim claim;
  auto stream = claim.stream();
  const std::string before = claim.to_bytes();
  EXPECT_EQ(before, std::string("\x00\x0a\x00", 3));
  EXPECT_FALSE(stream.has_fee());
  EXPECT_EQ(stream.fee().amount(), std::nullopt);
  EXPECT_EQ(stream.source().name(), "");
  EXPECT_EQ(stream.image().width(), 0u);
  EXPECT_EQ(stream.video().duration(), 0u);
  EXPECT_EQ(stream.thumbnail().url(), "");
  EXPECT_EQ(stream.stream_type(), std::nullopt);
  stream.to_dict();
  EXPECT_EQ(claim.to_bytes(), before);
  // Writing one media kind replaces another.
  stream.image().set_width(5);
  EXPECT_EQ(stream.stream_type(), "image");
  stream.audio().set_duration(3);
  EXPECT_EQ(stream.stream_type(), "audio");
  EXPECT_EQ(stream.image().width(), 0u);
}

// Support uses the same signed framing as claims, 85 header bytes plus its message, and
// round-trips emoji, comment and channel.
TEST(SupportAndPurchase, Framing) {
  Support support;
  support.set_emoji("\xf0\x9f\x91\x8d");
  support.set_comment("nice");
  support.set_signing_channel_id(kClaimId);
  support.signature = std::vector<std::uint8_t>(64, 7);
  const Support back = Support::from_bytes(support.to_bytes());
  EXPECT_EQ(back.emoji(), "\xf0\x9f\x91\x8d");
  EXPECT_EQ(back.comment(), "nice");
  EXPECT_EQ(back.signing_channel_id(), kClaimId);
  EXPECT_EQ(support.size(), 85 + support.to_message_bytes().size());
  EXPECT_EQ(error_of([] { Support::from_bytes("\x02"); }), "Could not determine message format version.");

  Purchase purchase;
  purchase.set_claim_id(kClaimId);
  // Purchase bytes are a 'P' byte followed by a message whose field 1 holds the claim id's 20
  // bytes reversed; protoc prints them with escapes, starting 33 22 11 00.
  const std::string bytes = purchase.to_bytes();
  EXPECT_EQ(bytes[0], 'P');
  EXPECT_EQ(decode_raw(bytes.substr(1)), "1: \"3\\\"\\021\\000\\377\\356\\335\\314\\273\\252\\231\\210wfUD3\\\"\\021\\000\"\n");
  EXPECT_EQ(Purchase::from_bytes(bytes).claim_id(), kClaimId);
  // Any first byte other than 'P' is refused; an empty input and a message cut short after 'P' are
  // decode errors.
  EXPECT_EQ(error_of([&] { Purchase::from_bytes("Q" + bytes.substr(1)); }), "Message does not start with correct byte.");
  EXPECT_THROW(Purchase::from_bytes(""), DecodeError);
  EXPECT_THROW(Purchase::from_bytes("P\x0a\x05"), DecodeError);
}

// ---- Legacy claims

TEST(LegacyJsonClaim, BecomesAVersionZeroStream) {
  // A 25-byte payload in base58, the address form the fee stores and returns.
  const std::string address = utils::base58_encode(std::vector<std::uint8_t>(25, 0x55));
  // The old JSON maps onto a stream. "English" becomes the tag "en", nsfw true becomes the tag
  // "mature", content_type becomes the media type, and sources.vorn_sd_hash becomes the sd hash.
  // The VRC amount 1.5 becomes 1.5 × 10^8 dewies.
  const json old = {
      {"title", "Old video"},
      {"description", "from before"},
      {"author", "someone"},
      {"license", "CC"},
      {"thumbnail", "https://example.invalid/t.jpg"},
      {"language", "English"},
      {"nsfw", true},
      {"content_type", "video/mp4"},
      {"sources", {{"vorn_sd_hash", "abcdef"}}},
      {"fee", {{"VRC", {{"amount", 1.5}, {"address", address}}}}},
  };
  Claim claim = Claim::from_bytes(old.dump());
  EXPECT_EQ(claim.version, 0);
  ASSERT_TRUE(claim.is_stream());
  auto stream = claim.stream();
  EXPECT_EQ(stream.title(), "Old video");
  EXPECT_EQ(stream.description(), "from before");
  EXPECT_EQ(stream.author(), "someone");
  EXPECT_EQ(stream.license(), "CC");
  EXPECT_EQ(stream.license_url(), "");
  EXPECT_EQ(stream.thumbnail().url(), "https://example.invalid/t.jpg");
  EXPECT_EQ(stream.langtags(), std::vector<std::string>{"en"});
  EXPECT_EQ(stream.tags().values(), std::vector<std::string>{"mature"});
  EXPECT_EQ(stream.source().media_type(), "video/mp4");
  EXPECT_EQ(stream.source().sd_hash(), "abcdef");
  EXPECT_EQ(stream.fee().dewies(), 150000000u);
  EXPECT_EQ(stream.fee().address(), address);
  EXPECT_FALSE(claim.is_signed());
}

TEST(LegacyJsonClaim, SparseAndOddValues) {
  // Any JSON object is a stream; a language that is not a tag is dropped.
  Claim claim = Claim::from_bytes(R"({"content-type": "audio/mpeg", "language": "klingon", "nsfw": false})");
  EXPECT_EQ(claim.version, 0);
  EXPECT_EQ(claim.stream().source().media_type(), "audio/mpeg");
  EXPECT_TRUE(claim.stream().langtags().empty());
  EXPECT_TRUE(claim.stream().tags().values().empty());
  // With no content type at all, the media type defaults to application/octet-stream.
  EXPECT_EQ(Claim::from_bytes("{}").stream().source().media_type(), "application/octet-stream");

  // The fee's first key is its currency, in the order written.
  Claim usd = Claim::from_bytes(R"({"fee": {"USD": {"amount": 0.001}, "VRC": {"amount": 1}}})");
  EXPECT_EQ(usd.stream().fee().pennies(), 1u);
  EXPECT_EQ(error_of([] { Claim::from_bytes(R"({"fee": {"EUR": {"amount": 1}}})"); }), "Unknown currency: EUR");
  // A non-hex sd hash or a title that is not a string makes the whole JSON claim a DecodeError.
  EXPECT_THROW(Claim::from_bytes(R"({"sources": {"vorn_sd_hash": "not hex"}})"), DecodeError);
  EXPECT_THROW(Claim::from_bytes(R"({"title": 5})"), DecodeError);
}

// It builds a complete legacy protobuf stream: French, nsfw, a VRC fee of 0.29f to a 25-byte
// address, an sd hash source of bytes 01 02, and image/png. Each test starts from it and changes
// one part.
legacy_pb::Claim legacy_stream() {
  legacy_pb::Claim claim;
  claim.set_version(legacy_pb::Claim::_0_0_1);
  claim.set_claimtype(legacy_pb::Claim::streamType);
  auto* stream = claim.mutable_stream();
  stream->set_version(legacy_pb::Stream::_0_0_1);
  auto* metadata = stream->mutable_metadata();
  metadata->set_version(legacy_pb::Metadata::_0_1_0);
  metadata->set_language(legacy_pb::Metadata::fr);
  metadata->set_title("Vieux");
  metadata->set_description("d");
  metadata->set_author("a");
  metadata->set_license("l");
  metadata->set_licenseurl("https://example.invalid/l");
  metadata->set_nsfw(true);
  auto* fee = metadata->mutable_fee();
  fee->set_version(legacy_pb::Fee::_0_0_1);
  fee->set_currency(legacy_pb::Fee::VRC);
  fee->set_address(std::string(25, '\x55'));
  fee->set_amount(0.29f);
  auto* source = stream->mutable_source();
  source->set_version(legacy_pb::Source::_0_0_1);
  source->set_sourcetype(legacy_pb::Source::vorn_sd_hash);
  source->set_source(std::string("\x01\x02", 2));
  source->set_contenttype("image/png");
  return claim;
}

TEST(LegacyProtobufClaim, StreamWithFeeAndSignature) {
  legacy_pb::Claim old = legacy_stream();
  // Serialised before the signature is added, so it matches what the decoder must record as the
  // unsigned payload.
  const std::string unsigned_payload = serialize_message(old);
  auto* signature = old.mutable_publishersignature();
  signature->set_version(legacy_pb::Signature::_0_0_1);
  signature->set_signaturetype(legacy_pb::NIST256p);
  signature->set_signature(std::string(64, 's'));
  signature->set_certificateid(bytes_of(kClaimId));

  // Decoding this legacy protobuf gives version 1.
  Claim claim = Claim::from_bytes(serialize_message(old));
  EXPECT_EQ(claim.version, 1);
  auto stream = claim.stream();
  EXPECT_EQ(stream.title(), "Vieux");
  EXPECT_EQ(stream.description(), "d");
  EXPECT_EQ(stream.author(), "a");
  EXPECT_EQ(stream.license(), "l");
  EXPECT_EQ(stream.license_url(), "https://example.invalid/l");
  EXPECT_FALSE(claim.message().has_thumbnail());
  EXPECT_EQ(stream.langtags(), std::vector<std::string>{"fr"});
  EXPECT_EQ(stream.tags().values(), std::vector<std::string>{"mature"});
  EXPECT_EQ(stream.source().media_type(), "image/png");
  EXPECT_EQ(stream.source().sd_hash(), "0102");
  EXPECT_EQ(stream.fee().address_bytes(), Bytes(25, 0x55));
  // 0.29f is about 0.2899999917 as a float, so × 10^8 gives 28999999.17 dewies and then 28999999.
  EXPECT_EQ(stream.fee().dewies(), 28999999u);  // the float's exact value, cut to whole dewies

  EXPECT_EQ(claim.signature, Bytes(64, 's'));
  // The signature type is reported as the legacy enum's name.
  EXPECT_EQ(claim.signature_type, "NIST256p");
  // certificateId is in display order, so the claim id reads the same.
  EXPECT_EQ(claim.signing_channel_id(), kClaimId);
  EXPECT_EQ(claim.unsigned_payload, unsigned_payload);
}

// A legacy certificate claim becomes a channel whose public key holds the same bytes, with version
// 1 and no signature.
TEST(LegacyProtobufClaim, CertificateBecomesAChannel) {
  legacy_pb::Claim old;
  old.set_version(legacy_pb::Claim::_0_0_1);
  old.set_claimtype(legacy_pb::Claim::certificateType);
  auto* certificate = old.mutable_certificate();
  certificate->set_version(legacy_pb::Certificate::_0_0_1);
  certificate->set_keytype(legacy_pb::SECP256k1);
  certificate->set_publickey("DER bytes");
  Claim claim = Claim::from_bytes(serialize_message(old));
  EXPECT_EQ(claim.version, 1);
  ASSERT_TRUE(claim.is_channel());
  EXPECT_EQ(claim.message().channel().public_key(), "DER bytes");
  EXPECT_FALSE(claim.is_signed());
}

// A float amount is refused unless it is a finite, non-negative amount that fits the
// currency's smallest unit in 64 bits; it is never cast.
TEST(LegacyFee, AmountsThatAreNoAmountAreRefused) {
  // 2^64 is about 1.8 × 10^19. That is why 1e12 VRC (10^20 dewies) and the float maximum in cents
  // are refused, while 1e11f, stored as 99999997952 and multiplied by 10^8, still fits.
  const struct {
    legacy_pb::Fee::Currency currency;
    float amount;
    std::optional<std::uint64_t> smallest_unit;  // nullopt: refused
  } cases[] = {
      {legacy_pb::Fee::VRC, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
      {legacy_pb::Fee::VRC, std::numeric_limits<float>::infinity(), std::nullopt},
      {legacy_pb::Fee::USD, -std::numeric_limits<float>::infinity(), std::nullopt},
      {legacy_pb::Fee::VRC, -1.0f, std::nullopt},
      {legacy_pb::Fee::BTC, -1e-30f, std::nullopt},
      {legacy_pb::Fee::VRC, 1e12f, std::nullopt},  // 10^20 dewies
      {legacy_pb::Fee::USD, std::numeric_limits<float>::max(), std::nullopt},
      {legacy_pb::Fee::VRC, 1e11f, 9999999795200000000u},  // 99999997952 as a float
      {legacy_pb::Fee::USD, 1e17f, 9999999843067494400u},  // 99999998430674944 as a float
      {legacy_pb::Fee::VRC, 0.0f, 0u},
      {legacy_pb::Fee::USD, 0.5f, 50u},
  };
  // Each case sets only the currency and amount on a fresh legacy stream, so any refusal comes
  // from the amount.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    legacy_pb::Claim old = legacy_stream();
    auto* fee = old.mutable_stream()->mutable_metadata()->mutable_fee();
    fee->set_currency(c.currency);
    fee->set_amount(c.amount);
    const std::string bytes = serialize_message(old);
    // For refused amounts, only the DecodeError is checked, and the case moves on.
    if (!c.smallest_unit) {
      EXPECT_THROW(Claim::from_bytes(bytes), DecodeError);
      continue;
    }
    Claim claim = Claim::from_bytes(bytes);
    EXPECT_EQ(claim.message().stream().fee().amount(), *c.smallest_unit);
  }

  // Legacy JSON amounts pass the same checks.
  for (const char* amount : {"-1", "1e400", "-1e400", "1e12", "\"NaN\"", "\"inf\"", "\"-0.5\""}) {
    // The bad amounts include numbers and quoted strings; each one must make the JSON claim a
    // DecodeError.
    SCOPED_TRACE(amount);
    EXPECT_THROW(Claim::from_bytes(std::string(R"({"fee": {"VRC": {"amount": )") + amount + "}}}"), DecodeError);
  }
}

// The legacy reader refuses an UNKNOWN_CURRENCY fee, a missing required title, a certificate id
// that is not 20 bytes, and a title that is not valid UTF-8.
TEST(LegacyProtobufClaim, Failures) {
  legacy_pb::Claim old = legacy_stream();
  old.mutable_stream()->mutable_metadata()->mutable_fee()->set_currency(legacy_pb::Fee::UNKNOWN_CURRENCY);
  EXPECT_EQ(error_of([&] { Claim::from_bytes(serialize_message(old)); }), "Unsupported currency: UNKNOWN_CURRENCY");

  old = legacy_stream();
  old.mutable_stream()->mutable_metadata()->clear_title();  // a required field
  // Partial serialisation writes the message even without the required title, so the decoder
  // itself has to refuse it.
  EXPECT_THROW(Claim::from_bytes(old.SerializePartialAsString()), DecodeError);

  old = legacy_stream();
  auto* signature = old.mutable_publishersignature();
  signature->set_version(legacy_pb::Signature::_0_0_1);
  signature->set_signaturetype(legacy_pb::SECP256k1);
  signature->set_signature(std::string(64, 's'));
  signature->set_certificateid("short");
  EXPECT_THROW(Claim::from_bytes(serialize_message(old)), DecodeError);

  old = legacy_stream();
  old.mutable_stream()->mutable_metadata()->set_title("\xff\xfe");
  EXPECT_THROW(Claim::from_bytes(serialize_message(old)), DecodeError);
}

// ---- JSON form

TEST(ClaimJson, Stream) {
  // In to_dict, integer fields such as release_time and size appear as strings while video width
  // stays a number. stream_type comes from the video part. The location text "US:NH::::-71.5"
  // keeps only country, state and longitude.
  const std::string address = utils::base58_encode(std::vector<std::uint8_t>(25, 0x55));
  Claim claim;
  auto stream = claim.stream();
  stream.set_title("Title");
  stream.set_author("me");
  stream.set_release_time(1700000000);
  stream.thumbnail().set_url("https://example.invalid/t.png");
  stream.source().set_name("clip.mp4");
  stream.source().set_media_type("video/mp4");
  stream.source().set_size(10);
  stream.source().set_sd_hash("abcd");
  stream.source().set_file_hash("0102");
  stream.fee().set_vrc(Decimal::parse("1.5"));
  stream.fee().set_address(address);
  stream.video().set_width(1920);
  stream.tags().append("news");
  stream.languages().append("en-US");
  stream.locations().append("US:NH::::-71.5");
  const json expected = {
      {"title", "Title"},
      {"author", "me"},
      {"release_time", "1700000000"},
      {"thumbnail", {{"url", "https://example.invalid/t.png"}}},
      {"source", {{"name", "clip.mp4"}, {"media_type", "video/mp4"}, {"size", "10"}, {"sd_hash", "abcd"}, {"hash", "0102"}}},
      {"stream_type", "video"},
      {"fee", {{"currency", "VRC"}, {"amount", "1.5"}, {"address", address}}},
      {"video", {{"width", 1920}}},
      {"tags", {"news"}},
      {"languages", {"en-US"}},
      {"locations", {{{"country", "US"}, {"state", "NH"}, {"longitude", "-71.5"}}}},
  };
  EXPECT_EQ(stream.to_dict(), expected) << stream.to_dict().dump(2);
  // For a stream claim, the claim's JSON form is the same as the stream's.
  EXPECT_EQ(claim.to_dict(), expected);
}

// A 33-byte public key shows as hex, featured and collection claims show as id lists in append
// order, and a repost shows its claim id flat next to its title.
TEST(ClaimJson, ChannelRepostAndCollection) {
  Claim channel;
  const Bytes key(33, 0x02);
  channel.channel().set_public_key_bytes(key);
  channel.channel().featured().append(kClaimId);
  channel.channel().cover().set_url("c");
  EXPECT_EQ(channel.to_dict(), (json{{"public_key", utils::hex_encode(key)},
                                     {"featured", {kClaimId}},
                                     {"cover", {{"url", "c"}}}}));
  // A stored key that is neither 33 bytes nor DER is shown as stored.
  channel.channel().set_public_key_bytes(Bytes{1, 2, 3});
  // Such a key shows as the plain hex of its three stored bytes.
  EXPECT_EQ(channel.to_dict()["public_key"], "010203");

  Claim repost;
  repost.repost().reference().set_claim_id(kClaimId);
  repost.repost().set_title("again");
  EXPECT_EQ(repost.to_dict(), (json{{"claim_id", kClaimId}, {"title", "again"}}));

  Claim collection;
  // A collection with nothing set shows as an empty object, not null.
  EXPECT_EQ(collection.collection().to_dict(), json::object());
  collection.collection().claims().append(kClaimId);
  collection.collection().claims().append(kOtherId);
  EXPECT_EQ(collection.to_dict(), (json{{"claims", {kClaimId, kOtherId}}}));
}

// ---- Editing

TEST(ClaimUpdate, CommonAndChannelFields) {
  // update takes API-style values. Tags are normalised, so "A" becomes "a". languages accepts a
  // single string, and locations mixes text and object forms. public_key as hex reads back as the
  // same hex.
  Claim claim;
  auto channel = claim.channel();
  const std::string key_hex = std::string("02") + std::string(64, 'a');
  channel.update({{"title", "Chan"},
                  {"thumbnail_url", "t"},
                  {"cover_url", "c"},
                  {"tags", {"A", "b"}},
                  {"languages", "en"},
                  {"locations", {"US", {{"country", "CA"}}}},
                  {"featured", {kClaimId}},
                  {"email", "e@example.invalid"},
                  {"website_url", "w"},
                  {"public_key", key_hex}});
  EXPECT_EQ(channel.title(), "Chan");
  EXPECT_EQ(channel.thumbnail().url(), "t");
  EXPECT_EQ(channel.cover().url(), "c");
  EXPECT_EQ(channel.tags().values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(channel.langtags(), std::vector<std::string>{"en"});
  EXPECT_EQ(channel.locations().size(), 2u);
  EXPECT_EQ(channel.featured().ids(), std::vector<std::string>{kClaimId});
  EXPECT_EQ(channel.email(), "e@example.invalid");
  EXPECT_EQ(channel.website_url(), "w");
  EXPECT_EQ(channel.public_key(), key_hex);

  // clear_tags empties the tags before new ones are added, so only "z" remains; clear_featured
  // empties the list, and clear_languages false keeps "en".
  channel.update({{"clear_tags", true}, {"tags", "z"}, {"clear_featured", true}, {"clear_languages", false}});
  EXPECT_EQ(channel.tags().values(), std::vector<std::string>{"z"});
  EXPECT_EQ(channel.featured().size(), 0u);
  EXPECT_EQ(channel.langtags(), std::vector<std::string>{"en"});
}

TEST(ClaimUpdate, Failures) {
  Claim claim;
  auto channel = claim.channel();
  // A null value fails with a message naming its key, and the title given next to it is not
  // applied.
  EXPECT_EQ(error_of([&] { channel.update({{"title", "kept"}, {"email", nullptr}}); }),
            "None or null is not valid value for argument 'email'.");
  EXPECT_THROW(channel.update({{"email", nullptr}}), error::InputValueIsNoneError);
  EXPECT_EQ(channel.title(), "");  // the null check comes first
  EXPECT_EQ(error_of([&] { channel.update({{"tags", 5}}); }), "Unknown tags value: 5");
  // A featured list that contains a non-string refuses the whole update, naming the bad element.
  EXPECT_EQ(error_of([&] { channel.update({{"featured", {kClaimId, 7}}}); }), "Unknown featured value: 7");
  // Unknown keys, keys meant only for other kinds and values of the wrong type all throw
  // ValueError.
  EXPECT_THROW(channel.update({{"colour", "red"}}), error::ValueError);
  EXPECT_THROW(channel.update({{"cover_colour", "red"}}), error::ValueError);
  EXPECT_THROW(channel.update({{"source_name", "x"}}), error::ValueError);  // streams only
  EXPECT_THROW(channel.update({{"title", 5}}), error::ValueError);
  // Edits made before a failure stay.
  EXPECT_THROW(channel.update({{"tags", "kept"}, {"languages", "xx"}}), error::ValueError);
  EXPECT_EQ(channel.tags().values(), std::vector<std::string>{"kept"});

  Claim collection;
  // A collection takes its claim ids and common fields such as title from the same values.
  collection.collection().update({{"claims", {kClaimId}}, {"title", "list"}});
  EXPECT_EQ(collection.collection().claims().ids(), std::vector<std::string>{kClaimId});
  EXPECT_THROW(collection.collection().update({{"claims", "not an id"}}), error::ValueError);
}

class FakeReader : public MediaMetadataReader {
 public:
  MediaMetadata result;
  bool fail = false;
  mutable int calls = 0;
  MediaMetadata read(const std::filesystem::path&) const override {
    ++calls;
    if (fail) throw std::runtime_error("cannot analyse");
    return result;
  }
};

// Each test gets a temporary directory holding clip.mp4, 31 bytes made of a 24-byte MP4 file-type
// header and "payload".
class StreamUpdate : public testing::Test {
 protected:
  void SetUp() override {
    video_path_ = dir_ / "clip.mp4";
    // The length 31 is passed explicitly because the bytes contain NULs.
    std::ofstream(video_path_, std::ios::binary)
        << std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2" "payload", 31);
  }
  test::TempDir dir_;
  std::filesystem::path video_path_;
};

// After the path, update takes height, width and duration, then API values and the reader. The
// file is read once to fill name, media type, size and hash, and the reader's metadata fills the
// video part.
TEST_F(StreamUpdate, FromAFileWithItsMetadata) {
  FakeReader reader;
  reader.result = {.width = 1280, .height = 720, .duration = std::chrono::milliseconds(61900)};
  Claim claim;
  auto stream = claim.stream();
  stream.update(video_path_, std::nullopt, std::nullopt, std::nullopt,
                {{"title", "Clip"}, {"fee_amount", "1.5"}, {"fee_currency", "vrc"}, {"sd_hash", "abcd"}}, &reader);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(stream.title(), "Clip");
  EXPECT_EQ(stream.fee().dewies(), 150000000u);
  EXPECT_EQ(stream.source().name(), "clip.mp4");
  EXPECT_EQ(stream.source().media_type(), "video/mp4");
  EXPECT_EQ(stream.source().size(), 31u);
  EXPECT_EQ(stream.source().sd_hash(), "abcd");
  // Hex SHA-384: 48 bytes give 96 characters.
  EXPECT_EQ(stream.source().file_hash().size(), 96u);
  ASSERT_EQ(stream.stream_type(), "video");
  EXPECT_EQ(stream.video().dimensions(), std::make_pair(1280u, 720u));
  // 61900 ms becomes 61 whole seconds; the fraction is dropped.
  EXPECT_EQ(stream.video().duration(), 61u);

  // Given values win; all three given means the file is not analysed at all.
  stream.update(video_path_, 100, 200, 5, json::object(), &reader);
  EXPECT_EQ(reader.calls, 1);
  // Height 100 and width 200 give dimensions (200, 100), since dimensions lists width first.
  EXPECT_EQ(stream.video().dimensions(), std::make_pair(200u, 100u));
  EXPECT_EQ(stream.video().duration(), 5u);
}

// When the reader throws, the stream still becomes video from the file, and the given width 640 is
// kept; the fields it would have supplied stay 0.
TEST_F(StreamUpdate, MetadataThatCannotBeReadIsLeftUnset) {
  FakeReader reader;
  reader.fail = true;
  Claim claim;
  claim.stream().update(video_path_, std::nullopt, 640, std::nullopt, json::object(), &reader);
  EXPECT_EQ(claim.stream().stream_type(), "video");
  EXPECT_EQ(claim.stream().video().dimensions(), std::make_pair(640u, 0u));

  reader.fail = false;
  // Fields the reader leaves out stay at 0.
  reader.result = {.height = 480};  // no width, no duration
  Claim other;
  other.stream().update(video_path_, std::nullopt, std::nullopt, std::nullopt, json::object(), &reader);
  EXPECT_EQ(other.stream().video().dimensions(), std::make_pair(0u, 480u));
  EXPECT_EQ(other.stream().video().duration(), 0u);
}

// Without a path, a file_name alone sets the media type, and the uppercase extension still gives
// image/png. The earlier video part no longer fits and is replaced by an image part.
TEST_F(StreamUpdate, StreamTypeFromTheNameOrMediaType) {
  Claim claim;
  auto stream = claim.stream();
  stream.video().set_duration(9);
  // A name alone gives the media type; the video kind no longer fits and goes.
  stream.update(std::nullopt, 10, 20, 30, {{"file_name", "photo.PNG"}, {"file_size", 5}});
  EXPECT_EQ(stream.source().media_type(), "image/png");
  EXPECT_EQ(stream.source().size(), 5u);
  ASSERT_EQ(stream.stream_type(), "image");
  // Height 10 and width 20 read back as (20, 10).
  EXPECT_EQ(stream.image().dimensions(), std::make_pair(20u, 10u));

  Claim by_type;
  by_type.stream().source().set_media_type("audio/mpeg");
  // An existing audio media type sends the given duration to the audio part.
  by_type.stream().update(std::nullopt, std::nullopt, std::nullopt, 200, json::object());
  EXPECT_EQ(by_type.stream().stream_type(), "audio");
  EXPECT_EQ(by_type.stream().audio().duration(), 200u);

  // No source at all: no media kind either.
  Claim bare;
  bare.stream().image().set_width(1);
  bare.stream().update(json{{"title", "t"}});
  EXPECT_EQ(bare.stream().stream_type(), std::nullopt);
}

// fee_amount 0.5 with USD stores 50 pennies. A currency without an amount fails as in Fee::update,
// and clear_fee removes the fee.
TEST_F(StreamUpdate, FeeAndSourceKeys) {
  Claim claim;
  auto stream = claim.stream();
  // Null fee values count as not given; other nulls fail.
  stream.update({{"fee_amount", "0.5"}, {"fee_currency", "USD"}, {"fee_address", nullptr}});
  EXPECT_EQ(stream.fee().pennies(), 50u);
  EXPECT_THROW(stream.update({{"author", nullptr}}), error::InputValueIsNoneError);
  EXPECT_EQ(error_of([&] { stream.update({{"fee_currency", "USD"}}); }),
            "In order to set a fee currency, please specify a fee amount.");
  stream.update({{"clear_fee", true}});
  EXPECT_FALSE(stream.has_fee());

  // sd_hash is taken before bt_infohash, which then has no field to go to.
  EXPECT_THROW(stream.update({{"sd_hash", "aa"}, {"bt_infohash", "bb"}, {"file_hash", "cc"}}), error::ValueError);
  // The sd hash written before the failure stays, and file_hash is still written despite the
  // throw.
  EXPECT_EQ(stream.source().sd_hash(), "aa");
  EXPECT_EQ(stream.source().bt_infohash(), "");
  EXPECT_EQ(stream.source().file_hash(), "cc");
  // Once apart from sd_hash, bt_infohash is accepted along with the source URL, release time and
  // license URL.
  stream.update({{"bt_infohash", "bb"}, {"source_url", "u"}, {"release_time", 7}, {"license_url", "l"}});
  EXPECT_EQ(stream.source().bt_infohash(), "bb");
  EXPECT_EQ(stream.source().url(), "u");
  EXPECT_EQ(stream.release_time(), 7);
  EXPECT_EQ(stream.license_url(), "l");
  // A path that does not exist throws MissingPublishedFileError.
  EXPECT_THROW(stream.update(std::filesystem::path(dir_ / "missing.mp4"), std::nullopt, std::nullopt, std::nullopt,
                             json::object()),
               error::MissingPublishedFileError);
}

}  // namespace
}  // namespace vorn::schema
