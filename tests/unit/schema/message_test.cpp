// Claim messages: wire bytes against protoc --decode_raw, round trips, the field table
// read back through the descriptors, enum names and decode failures.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/types/legacy/legacy_claim.pb.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"
#include "schema/types/v2/purchase.pb.h"
#include "schema/types/v2/result.pb.h"
#include "schema/types/v2/support.pb.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// protoc's own reading of the bytes, knowing nothing of our schema.
std::string decode_raw(const std::string& bytes) {
  // protoc --decode_raw prints field numbers and raw wire values, so these expectations check the
  // bytes without going through our generated code. The bytes are handed to the process as its
  // input.
  return test::run_process({"/usr/bin/protoc", "--decode_raw"}, bytes).output;
}

// serialize_message is the project's writer; for legacy messages it also throws EncodeError when a
// required field is missing.
std::string serialize(const Message& message) { return serialize_message(message); }

template <typename T>
T reparse(const std::string& bytes) {
  // A fresh message for each call, so nothing from an earlier parse can carry over.
  T message;
  parse_message(message, bytes);
  return message;
}

// Builds a stream claim that sets fields in every nested message it touches: source, fee, video
// with its audio, language and location.
pb::Claim stream_claim() {
  pb::Claim claim;
  claim.set_title("A title");
  claim.set_description("About it");
  claim.mutable_thumbnail()->set_url("https://example.invalid/t.png");
  claim.add_tags("tag one");
  claim.add_tags("tag two");
  auto* language = claim.add_languages();
  language->set_language(pb::Language::en);
  language->set_script(pb::Language::Latn);
  language->set_region(pb::Location::US);
  auto* location = claim.add_locations();
  location->set_country(pb::Location::AU);
  location->set_city("Sydney");
  // Latitude and longitude are held in ten-millionths of a degree, as the decimal test's -33.8688
  // case shows for this latitude.
  location->set_latitude(-338688000);
  location->set_longitude(1512093000);
  auto* stream = claim.mutable_stream();
  stream->set_author("someone");
  stream->set_release_time(1700000000);
  auto* source = stream->mutable_source();
  source->set_hash("\xaa\xbb\xcc");
  source->set_name("clip.mp4");
  source->set_size(1234567);
  source->set_media_type("video/mp4");
  source->set_sd_hash(std::string("\x01\x02", 2));
  auto* fee = stream->mutable_fee();
  fee->set_currency(pb::Fee::VRC);
  // The explicit length keeps the leading NUL byte, which the C-string constructor would treat as
  // the end.
  fee->set_address(std::string("\x00\xab\xcd", 3));
  fee->set_amount(150000000);
  auto* video = stream->mutable_video();
  video->set_width(1920);
  video->set_height(1080);
  video->set_duration(60);
  video->mutable_audio()->set_duration(59);
  return claim;
}

// Builds a resolve answer with one found claim and one blocked miss. The offset of 0 and the
// channel's nout of 0 are zeros that proto3 leaves out of the bytes.
pb::Outputs resolve_answer() {
  pb::Outputs outputs;
  outputs.set_total(2);
  outputs.set_offset(0);
  outputs.set_blocked_total(1);
  auto* hit = outputs.add_txos();
  hit->set_tx_hash("\x11\x12");
  hit->set_nout(1);
  hit->set_height(500);
  auto* meta = hit->mutable_claim();
  auto* channel = meta->mutable_channel();
  channel->set_tx_hash("\x22\x23");
  channel->set_nout(0);
  channel->set_height(400);
  meta->set_short_url("vorn://video#a");
  meta->set_canonical_url("vorn://@chan#b/video#a");
  meta->set_is_controlling(true);
  meta->set_take_over_height(450);
  meta->set_creation_height(500);
  meta->set_activation_height(500);
  meta->set_expiration_height(2600000);
  meta->set_claims_in_channel(3);
  meta->set_reposted(2);
  meta->set_effective_amount(100000000);
  meta->set_support_amount(5);
  meta->set_trending_score(2.5);
  // The second output sets only the error member of its oneof and leaves tx_hash, nout and height
  // empty.
  auto* miss = outputs.add_txos();
  auto* error = miss->mutable_error();
  error->set_code(pb::Error::BLOCKED);
  error->set_text("blocked");
  error->mutable_blocked()->set_count(1);
  *outputs.add_extra_txos() = *channel;
  auto* blocked = outputs.add_blocked();
  blocked->set_count(1);
  *blocked->mutable_channel() = *channel;
  return outputs;
}

// Fills every required field down the legacy tree, because a missing one makes both writing and
// reading fail.
legacy_pb::Claim legacy_stream_claim() {
  legacy_pb::Claim claim;
  claim.set_version(legacy_pb::Claim::_0_0_1);
  claim.set_claimtype(legacy_pb::Claim::streamType);
  auto* stream = claim.mutable_stream();
  stream->set_version(legacy_pb::Stream::_0_0_1);
  auto* metadata = stream->mutable_metadata();
  metadata->set_version(legacy_pb::Metadata::_0_1_0);
  metadata->set_language(legacy_pb::Metadata::en);
  metadata->set_title("Old");
  metadata->set_description("From before");
  metadata->set_author("someone");
  metadata->set_license("Public Domain");
  metadata->set_nsfw(false);
  auto* fee = metadata->mutable_fee();
  fee->set_version(legacy_pb::Fee::_0_0_1);
  fee->set_currency(legacy_pb::Fee::USD);
  fee->set_address(std::string("\x00\xab\xcd", 3));
  fee->set_amount(1.5f);
  auto* source = stream->mutable_source();
  source->set_version(legacy_pb::Source::_0_0_1);
  source->set_sourcetype(legacy_pb::Source::vorn_sd_hash);
  source->set_source(std::string("\x01\x02", 2));
  source->set_contenttype("video/mp4");
  return claim;
}

// A stranger's claim with text that is not UTF-8: the library's complaint goes to our log,
// never to standard error.
TEST(ClaimMessage, LibraryMessagesStayOffStandardError) {
  // Routing is set up before the parse, since the library logs while it parses.
  route_protobuf_logs();
  const std::string bad_title = std::string("\x42\x02\xff\xfe");  // title (field 8), invalid UTF-8
  pb::Claim claim;
  ::testing::internal::CaptureStderr();
  // The parse may throw DecodeError. It is swallowed because this test checks only what reached
  // standard error.
  try {
    parse_message(claim, bad_title);
  } catch (const DecodeError&) {
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Proto3 writes nothing for an empty message. A oneof member that has been set is still written
// when it is empty, so the choice of stream survives a round trip.
TEST(ClaimMessage, EmptyMessagesAndOneofPresence) {
  pb::Claim claim;
  EXPECT_EQ(serialize(claim), "");
  EXPECT_EQ(claim.type_case(), pb::Claim::TYPE_NOT_SET);
  claim.mutable_stream();
  EXPECT_EQ(serialize(claim), std::string("\x0a\x00", 2));
  const auto back = reparse<pb::Claim>(serialize(claim));
  EXPECT_EQ(back.type_case(), pb::Claim::kStream);
  EXPECT_FALSE(back.stream().has_source());
  // Setting another member of the oneof clears the first.
  claim.mutable_channel();
  EXPECT_FALSE(claim.has_stream());
  EXPECT_EQ(serialize(claim), std::string("\x12\x00", 2));
}

TEST(ClaimMessage, LatitudeIsZigzagEncoded) {
  pb::Location location;
  location.set_latitude(-338688000);  // -33.8688 degrees
  // zigzag(-338688000) = 2 * 338688000 - 1
  EXPECT_EQ(decode_raw(serialize(location)), "5: 677375999\n");
  // Decoding reverses the zigzag mapping and gives back the original negative value.
  EXPECT_EQ(reparse<pb::Location>(serialize(location)).latitude(), -338688000);
}

// Enum values appear as plain numbers: en 1, Latn 88, US 236, AU 14, VRC 1. Longitude 1512093000
// is positive, so its zigzag form is simply doubled to 3024186000. Fields come out in field-number
// order.
TEST(ClaimMessage, StreamClaimBytesAsProtocReadsThem) {
  const pb::Claim claim = stream_claim();
  const std::string bytes = serialize(claim);
  // Field numbers and wire types as the tables give them: stream 1 {source 1, author 2,
  // release_time 5, fee 6, video 11 {audio 15}}, title 8, ..., languages 12, locations 13.
  EXPECT_EQ(decode_raw(bytes), R"(1 {
  1 {
    1: "\252\273\314"
    2: "clip.mp4"
    3: 1234567
    4: "video/mp4"
    6: "\001\002"
  }
  2: "someone"
  5: 1700000000
  6 {
    1: 1
    2: "\000\253\315"
    3: 150000000
  }
  11 {
    1: 1920
    2: 1080
    3: 60
    15 {
      1: 59
    }
  }
}
8: "A title"
9: "About it"
10 {
  5: "https://example.invalid/t.png"
}
11: "tag one"
11: "tag two"
12 {
  1: 1
  2: 88
  3: 236
}
13 {
  1: 14
  3: "Sydney"
  5: 677375999
  6: 3024186000
}
)");
  // MessageDifferencer compares field by field, so a round trip that lost or changed any field
  // would fail here.
  EXPECT_TRUE(MessageDifferencer::Equals(reparse<pb::Claim>(bytes), claim));
}

TEST(ClaimMessage, ResolveAnswerBytesAsProtocReadsThem) {
  const pb::Outputs outputs = resolve_answer();
  const std::string bytes = serialize(outputs);
  // Zero-valued fields are absent, such as the channel's nout and the outputs' offset 4, and true
  // prints as 1. BLOCKED is code 3. protoc does not know that field 22 is a double, so 2.5 prints
  // as a raw 64-bit hex word.
  EXPECT_EQ(decode_raw(bytes), R"(1 {
  1: "\021\022"
  2: 1
  3: 500
  7 {
    1 {
      1: "\"#"
      3: 400
    }
    3: "vorn://video#a"
    4: "vorn://@chan#b/video#a"
    5: 1
    6: 450
    7: 500
    8: 500
    9: 2600000
    10: 3
    11: 2
    20: 100000000
    21: 5
    22: 0x4004000000000000
  }
}
1 {
  15 {
    1: 3
    2: "blocked"
    3 {
      1: 1
    }
  }
}
2 {
  1: "\"#"
  3: 400
}
3: 2
5 {
  1: 1
  2 {
    1: "\"#"
    3: 400
  }
}
6: 1
)");
  const auto back = reparse<pb::Outputs>(bytes);
  EXPECT_TRUE(MessageDifferencer::Equals(back, outputs));
  // ASSERT stops the test here, so the indexing below never reads past the end.
  ASSERT_EQ(back.txos_size(), 2);
  // The oneof cases survive the round trip, not only the field values.
  EXPECT_EQ(back.txos(0).meta_case(), pb::Output::kClaim);
  EXPECT_EQ(back.txos(1).meta_case(), pb::Output::kError);
  EXPECT_EQ(back.txos(0).claim().trending_score(), 2.5);
}

TEST(ClaimMessage, PurchaseAndSupportBytes) {
  pb::Purchase purchase;
  purchase.set_claim_hash(std::string(20, '3'));
  // protoc prints non-printable string bytes as octal escapes, so the emoji shows as its four
  // UTF-8 bytes.
  EXPECT_EQ(decode_raw(serialize(purchase)), R"(1: "33333333333333333333"
)");
  pb::Support support;
  support.set_emoji("\xf0\x9f\x91\x8d");
  support.set_comment("nice");
  EXPECT_EQ(decode_raw(serialize(support)), R"(1: "\360\237\221\215"
2: "nice"
)");
  EXPECT_EQ(reparse<pb::Support>(serialize(support)).emoji(), "\xf0\x9f\x91\x8d");
}

TEST(LegacyClaimMessage, BytesAndRoundTrip) {
  const legacy_pb::Claim claim = legacy_stream_claim();
  const std::string bytes = serialize(claim);
  // Required fields are written even when they hold the default (nsfw 7: 0).
  EXPECT_EQ(decode_raw(bytes), R"(1: 1
2: 1
3 {
  1: 1
  2 {
    1: 4
    2: 1
    3: "Old"
    4: "From before"
    5: "someone"
    6: "Public Domain"
    7: 0
    8 {
      1: 1
      2: 3
      3: "\000\253\315"
      4: 0x3fc00000
    }
  }
  3 {
    1: 1
    2: 1
    3: "\001\002"
    4: "video/mp4"
  }
}
)");
  const auto back = reparse<legacy_pb::Claim>(bytes);
  EXPECT_TRUE(MessageDifferencer::Equals(back, claim));
  // Proto2 tracks presence for an optional message or string, so the fee that was set is present
  // and the thumbnail never set is absent.
  EXPECT_TRUE(back.stream().metadata().has_fee());
  EXPECT_FALSE(back.stream().metadata().has_thumbnail());
}

TEST(LegacyClaimMessage, MissingRequiredFieldFailsBothWays) {
  legacy_pb::Claim claim = legacy_stream_claim();
  claim.mutable_stream()->mutable_metadata()->clear_title();
  // With title cleared, the writer refuses the claim outright.
  EXPECT_THROW(serialize_message(claim), EncodeError);
  // SerializePartialAsString skips the required-field check. It yields bytes that lack title, so
  // the reader's own check can be tested.
  const std::string partial = claim.SerializePartialAsString();
  legacy_pb::Claim back;
  EXPECT_THROW(parse_message(back, partial), DecodeError);

  legacy_pb::Claim bare;
  bare.set_version(legacy_pb::Claim::_0_0_1);  // claimType missing
  EXPECT_THROW(parse_message(back, bare.SerializePartialAsString()), DecodeError);
  // Empty input lacks the required version and claimType, so it fails too; in proto3, empty bytes
  // would be a valid empty message.
  EXPECT_THROW(parse_message(back, ""), DecodeError);
}

TEST(ClaimMessage, MalformedBytesFailToDecode) {
  const std::string cases[] = {
      std::string("\x0a\x05\x0a", 3),      // length runs past the end
      std::string("\x28\xff", 2),           // varint cut short
      std::string("\x0a\x00\x0f", 3),      // wire type 7 does not exist
      std::string("\x42\x02\xc3\x28", 4),  // title (proto3 string) that is not UTF-8
      std::string("\x00\x00", 2),           // field number 0
  };
  for (const auto& bytes : cases) {
    pb::Claim claim;
    // PrintToString shows the bytes of whichever case failed.
    EXPECT_THROW(parse_message(claim, bytes), DecodeError) << testing::PrintToString(bytes);
  }
  // Nesting deeper than the parser's limit (100) fails instead of exhausting the stack.
  pb::Output deep;
  pb::Output* inner = &deep;
  // Each turn adds a ClaimMeta and an Output, so 120 turns nest 240 messages.
  for (int i = 0; i < 120; ++i) inner = inner->mutable_claim()->mutable_channel();
  pb::Output back;
  EXPECT_THROW(parse_message(back, deep.SerializeAsString()), DecodeError);
}

// One expected field. oneof holds the name of the containing oneof, or "" when there is none.
struct FieldRow {
  const char* message;
  const char* field;
  int number;
  const char* type;   // scalar type name, or the full name of the message or enum type
  const char* label;  // optional (singular), repeated or required
  const char* oneof;
};

// Every field of every message, transcribed from the schema tables.
const FieldRow kFields[] = {
      {"pb.Claim", "stream", 1, "pb.Stream", "optional", "type"},
      {"pb.Claim", "channel", 2, "pb.Channel", "optional", "type"},
      {"pb.Claim", "collection", 3, "pb.ClaimList", "optional", "type"},
      {"pb.Claim", "repost", 4, "pb.ClaimReference", "optional", "type"},
      {"pb.Claim", "title", 8, "string", "optional", ""},
      {"pb.Claim", "description", 9, "string", "optional", ""},
      {"pb.Claim", "thumbnail", 10, "pb.Source", "optional", ""},
      {"pb.Claim", "tags", 11, "string", "repeated", ""},
      {"pb.Claim", "languages", 12, "pb.Language", "repeated", ""},
      {"pb.Claim", "locations", 13, "pb.Location", "repeated", ""},
      {"pb.Stream", "source", 1, "pb.Source", "optional", ""},
      {"pb.Stream", "author", 2, "string", "optional", ""},
      {"pb.Stream", "license", 3, "string", "optional", ""},
      {"pb.Stream", "license_url", 4, "string", "optional", ""},
      {"pb.Stream", "release_time", 5, "int64", "optional", ""},
      {"pb.Stream", "fee", 6, "pb.Fee", "optional", ""},
      {"pb.Stream", "image", 10, "pb.Image", "optional", "type"},
      {"pb.Stream", "video", 11, "pb.Video", "optional", "type"},
      {"pb.Stream", "audio", 12, "pb.Audio", "optional", "type"},
      {"pb.Stream", "software", 13, "pb.Software", "optional", "type"},
      {"pb.Channel", "public_key", 1, "bytes", "optional", ""},
      {"pb.Channel", "email", 2, "string", "optional", ""},
      {"pb.Channel", "website_url", 3, "string", "optional", ""},
      {"pb.Channel", "cover", 4, "pb.Source", "optional", ""},
      {"pb.Channel", "featured", 5, "pb.ClaimList", "optional", ""},
      {"pb.ClaimReference", "claim_hash", 1, "bytes", "optional", ""},
      {"pb.ClaimList", "list_type", 1, "pb.ClaimList.ListType", "optional", ""},
      {"pb.ClaimList", "claim_references", 2, "pb.ClaimReference", "repeated", ""},
      {"pb.Source", "hash", 1, "bytes", "optional", ""},
      {"pb.Source", "name", 2, "string", "optional", ""},
      {"pb.Source", "size", 3, "uint64", "optional", ""},
      {"pb.Source", "media_type", 4, "string", "optional", ""},
      {"pb.Source", "url", 5, "string", "optional", ""},
      {"pb.Source", "sd_hash", 6, "bytes", "optional", ""},
      {"pb.Source", "bt_infohash", 7, "bytes", "optional", ""},
      {"pb.Fee", "currency", 1, "pb.Fee.Currency", "optional", ""},
      {"pb.Fee", "address", 2, "bytes", "optional", ""},
      {"pb.Fee", "amount", 3, "uint64", "optional", ""},
      {"pb.Image", "width", 1, "uint32", "optional", ""},
      {"pb.Image", "height", 2, "uint32", "optional", ""},
      {"pb.Video", "width", 1, "uint32", "optional", ""},
      {"pb.Video", "height", 2, "uint32", "optional", ""},
      {"pb.Video", "duration", 3, "uint32", "optional", ""},
      {"pb.Video", "audio", 15, "pb.Audio", "optional", ""},
      {"pb.Audio", "duration", 1, "uint32", "optional", ""},
      {"pb.Software", "os", 1, "string", "optional", ""},
      // The one rename: C++ cannot nest an enum named Language in the message Language.
      {"pb.Language", "language", 1, "pb.Language.LanguageCode", "optional", ""},
      {"pb.Language", "script", 2, "pb.Language.Script", "optional", ""},
      {"pb.Language", "region", 3, "pb.Location.Country", "optional", ""},
      {"pb.Location", "country", 1, "pb.Location.Country", "optional", ""},
      {"pb.Location", "state", 2, "string", "optional", ""},
      {"pb.Location", "city", 3, "string", "optional", ""},
      {"pb.Location", "code", 4, "string", "optional", ""},
      {"pb.Location", "latitude", 5, "sint32", "optional", ""},
      {"pb.Location", "longitude", 6, "sint32", "optional", ""},
      {"pb.Purchase", "claim_hash", 1, "bytes", "optional", ""},
      {"pb.Support", "emoji", 1, "string", "optional", ""},
      {"pb.Support", "comment", 2, "string", "optional", ""},
      {"pb.Outputs", "txos", 1, "pb.Output", "repeated", ""},
      {"pb.Outputs", "extra_txos", 2, "pb.Output", "repeated", ""},
      {"pb.Outputs", "total", 3, "uint32", "optional", ""},
      {"pb.Outputs", "offset", 4, "uint32", "optional", ""},
      {"pb.Outputs", "blocked", 5, "pb.Blocked", "repeated", ""},
      {"pb.Outputs", "blocked_total", 6, "uint32", "optional", ""},
      {"pb.Output", "tx_hash", 1, "bytes", "optional", ""},
      {"pb.Output", "nout", 2, "uint32", "optional", ""},
      {"pb.Output", "height", 3, "uint32", "optional", ""},
      {"pb.Output", "claim", 7, "pb.ClaimMeta", "optional", "meta"},
      {"pb.Output", "error", 15, "pb.Error", "optional", "meta"},
      {"pb.ClaimMeta", "channel", 1, "pb.Output", "optional", ""},
      {"pb.ClaimMeta", "repost", 2, "pb.Output", "optional", ""},
      {"pb.ClaimMeta", "short_url", 3, "string", "optional", ""},
      {"pb.ClaimMeta", "canonical_url", 4, "string", "optional", ""},
      {"pb.ClaimMeta", "is_controlling", 5, "bool", "optional", ""},
      {"pb.ClaimMeta", "take_over_height", 6, "uint32", "optional", ""},
      {"pb.ClaimMeta", "creation_height", 7, "uint32", "optional", ""},
      {"pb.ClaimMeta", "activation_height", 8, "uint32", "optional", ""},
      {"pb.ClaimMeta", "expiration_height", 9, "uint32", "optional", ""},
      {"pb.ClaimMeta", "claims_in_channel", 10, "uint32", "optional", ""},
      {"pb.ClaimMeta", "reposted", 11, "uint32", "optional", ""},
      {"pb.ClaimMeta", "effective_amount", 20, "uint64", "optional", ""},
      {"pb.ClaimMeta", "support_amount", 21, "uint64", "optional", ""},
      {"pb.ClaimMeta", "trending_score", 22, "double", "optional", ""},
      {"pb.Error", "code", 1, "pb.Error.Code", "optional", ""},
      {"pb.Error", "text", 2, "string", "optional", ""},
      {"pb.Error", "blocked", 3, "pb.Blocked", "optional", ""},
      {"pb.Blocked", "count", 1, "uint32", "optional", ""},
      {"pb.Blocked", "channel", 2, "pb.Output", "optional", ""},
      {"legacy_pb.Claim", "version", 1, "legacy_pb.Claim.Version", "required", ""},
      {"legacy_pb.Claim", "claimType", 2, "legacy_pb.Claim.ClaimType", "required", ""},
      {"legacy_pb.Claim", "stream", 3, "legacy_pb.Stream", "optional", ""},
      {"legacy_pb.Claim", "certificate", 4, "legacy_pb.Certificate", "optional", ""},
      {"legacy_pb.Claim", "publisherSignature", 5, "legacy_pb.Signature", "optional", ""},
      {"legacy_pb.Stream", "version", 1, "legacy_pb.Stream.Version", "required", ""},
      {"legacy_pb.Stream", "metadata", 2, "legacy_pb.Metadata", "required", ""},
      {"legacy_pb.Stream", "source", 3, "legacy_pb.Source", "required", ""},
      {"legacy_pb.Metadata", "version", 1, "legacy_pb.Metadata.Version", "required", ""},
      {"legacy_pb.Metadata", "language", 2, "legacy_pb.Metadata.Language", "required", ""},
      {"legacy_pb.Metadata", "title", 3, "string", "required", ""},
      {"legacy_pb.Metadata", "description", 4, "string", "required", ""},
      {"legacy_pb.Metadata", "author", 5, "string", "required", ""},
      {"legacy_pb.Metadata", "license", 6, "string", "required", ""},
      {"legacy_pb.Metadata", "nsfw", 7, "bool", "required", ""},
      {"legacy_pb.Metadata", "fee", 8, "legacy_pb.Fee", "optional", ""},
      {"legacy_pb.Metadata", "thumbnail", 9, "string", "optional", ""},
      {"legacy_pb.Metadata", "preview", 10, "string", "optional", ""},
      {"legacy_pb.Metadata", "licenseUrl", 11, "string", "optional", ""},
      {"legacy_pb.Source", "version", 1, "legacy_pb.Source.Version", "required", ""},
      {"legacy_pb.Source", "sourceType", 2, "legacy_pb.Source.SourceTypes", "required", ""},
      {"legacy_pb.Source", "source", 3, "bytes", "required", ""},
      {"legacy_pb.Source", "contentType", 4, "string", "required", ""},
      {"legacy_pb.Fee", "version", 1, "legacy_pb.Fee.Version", "required", ""},
      {"legacy_pb.Fee", "currency", 2, "legacy_pb.Fee.Currency", "required", ""},
      {"legacy_pb.Fee", "address", 3, "bytes", "required", ""},
      {"legacy_pb.Fee", "amount", 4, "float", "required", ""},
      {"legacy_pb.Certificate", "version", 1, "legacy_pb.Certificate.Version", "required", ""},
      {"legacy_pb.Certificate", "keyType", 2, "legacy_pb.KeyType", "required", ""},
      {"legacy_pb.Certificate", "publicKey", 4, "bytes", "required", ""},
      {"legacy_pb.Signature", "version", 1, "legacy_pb.Signature.Version", "required", ""},
      {"legacy_pb.Signature", "signatureType", 2, "legacy_pb.KeyType", "required", ""},
      {"legacy_pb.Signature", "signature", 3, "bytes", "required", ""},
      {"legacy_pb.Signature", "certificateId", 4, "bytes", "required", ""},
};

// Message and enum fields are named by their full type name. Otherwise type_name gives the scalar
// type as written in the schema, such as "sint32" or "bytes", which lets the table tell zigzag
// integers from plain ones.
std::string type_of(const google::protobuf::FieldDescriptor& field) {
  if (field.message_type()) return field.message_type()->full_name();
  if (field.enum_type()) return field.enum_type()->full_name();
  return field.type_name();
}

TEST(SchemaDescriptors, EveryFieldHasItsNumberTypeAndLabel) {
  // Touch each file so that the linker keeps its descriptors.
  for (const auto* d : {pb::Claim::descriptor(), pb::Purchase::descriptor(), pb::Support::descriptor(),
                        pb::Outputs::descriptor(), legacy_pb::Claim::descriptor()})
    ASSERT_NE(d, nullptr);
  // The generated pool holds the compiled-in descriptors that the loop looks up by full name.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::map<std::string, int> fields_per_message;
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    // Counts rows per message for the completeness check after the loop.
    ++fields_per_message[row.message];
    const auto* message = pool->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(type_of(*field), row.type);
    // Repeated is tested first. A proto3 singular field is neither repeated nor required, so it
    // maps to "optional".
    const char* label = field->is_repeated() ? "repeated" : field->is_required() ? "required" : "optional";
    EXPECT_STREQ(label, row.label);
    // real_containing_oneof ignores the synthetic oneof that protoc makes for a proto3 optional
    // field, so only declared oneofs such as type and meta are compared.
    EXPECT_EQ(field->real_containing_oneof() ? field->real_containing_oneof()->name() : "", row.oneof);
  }
  for (const auto& [name, count] : fields_per_message) {
    const auto* message = pool->FindMessageTypeByName(name);
    // Every row was already found, so an equal count means the schema holds no field beyond the
    // table.
    EXPECT_EQ(message->field_count(), count) << name << " has fields the tables do not list";
    const bool legacy = name.starts_with("legacy_pb.");
    EXPECT_EQ(message->file()->syntax(), legacy ? google::protobuf::FileDescriptor::SYNTAX_PROTO2
                                                : google::protobuf::FileDescriptor::SYNTAX_PROTO3) << name;
  }
  // 20 current message types and 7 legacy ones.
  EXPECT_EQ(fields_per_message.size(), 27u);
}

TEST(SchemaEnums, NumbersAndNamesBothWays) {
  struct Case {
    SchemaEnum type;
    const char* name;
    int number;
  };
  const Case cases[] = {
      {SchemaEnum::language, "UNKNOWN_LANGUAGE", 0}, {SchemaEnum::language, "en", 1},
      {SchemaEnum::language, "aa", 2},               {SchemaEnum::language, "zu", 184},
      {SchemaEnum::script, "UNKNOWN_SCRIPT", 0},     {SchemaEnum::script, "Adlm", 1},
      {SchemaEnum::script, "Latn", 88},              {SchemaEnum::script, "Plrd", 138},
      {SchemaEnum::script, "Piqd", 139},             {SchemaEnum::script, "Zzzz", 199},
      {SchemaEnum::country, "UNKNOWN_COUNTRY", 0},   {SchemaEnum::country, "AF", 1},
      {SchemaEnum::country, "US", 236},              {SchemaEnum::country, "ZW", 249},
      {SchemaEnum::country, "R001", 250},            {SchemaEnum::country, "R876", 529},
      {SchemaEnum::currency, "UNKNOWN_CURRENCY", 0}, {SchemaEnum::currency, "VRC", 1},
      {SchemaEnum::currency, "BTC", 2},              {SchemaEnum::currency, "USD", 3},
      {SchemaEnum::list_type, "COLLECTION", 0},      {SchemaEnum::list_type, "DERIVATION", 2},
      {SchemaEnum::error_code, "NOT_FOUND", 1},      {SchemaEnum::error_code, "BLOCKED", 3},
      {SchemaEnum::software_os, "UNKNOWN_OS", 0},    {SchemaEnum::software_os, "IOS", 6},
  };
  // Each case is checked in both directions: the name gives the number and the number gives the
  // name back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enum_number(c.type, c.name), c.number);
    EXPECT_EQ(enum_name(c.type, c.number), c.name);
  }
  // 185 languages, 200 scripts, and 530 countries whose last number, 529, is R876.
  EXPECT_EQ(pb::Language::LanguageCode_descriptor()->value_count(), 185);
  EXPECT_EQ(pb::Language::Script_descriptor()->value_count(), 200);
  EXPECT_EQ(pb::Location::Country_descriptor()->value_count(), 530);
  // The legacy language list is the same one.
  const auto* legacy = legacy_pb::Metadata::Language_descriptor();
  const auto* current = pb::Language::LanguageCode_descriptor();
  ASSERT_EQ(legacy->value_count(), current->value_count());
  // The lists are compared index by index, so their order must match as well as their contents.
  for (int i = 0; i < legacy->value_count(); ++i) {
    EXPECT_EQ(legacy->value(i)->name(), current->value(i)->name());
    EXPECT_EQ(legacy->value(i)->number(), current->value(i)->number());
  }
  // Names are case-sensitive: "EN" is not "en", "latn" is not "Latn".
  EXPECT_THROW(enum_number(SchemaEnum::language, "EN"), error::ValueError);
  EXPECT_THROW(enum_number(SchemaEnum::script, "latn"), error::ValueError);
  EXPECT_THROW(enum_number(SchemaEnum::country, ""), error::ValueError);
  // ListType has only the numbers 0 and 2.
  EXPECT_THROW(enum_name(SchemaEnum::list_type, 1), error::ValueError);  // no value 1
  // 530 is one past the last country number.
  EXPECT_THROW(enum_name(SchemaEnum::country, 530), error::ValueError);
}

// The JSON mapping writes enums by value name and writes the uint64 amount as a quoted string, as
// proto3 JSON does for 64-bit integers. Unset and zero fields are left out.
TEST(ClaimMessage, JsonMappingUsesValueNames) {
  pb::Claim claim;
  auto* fee = claim.mutable_stream()->mutable_fee();
  fee->set_currency(pb::Fee::VRC);
  fee->set_amount(100);
  claim.add_languages()->set_language(pb::Language::en);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(claim, &json).ok());
  EXPECT_EQ(json, R"({"stream":{"fee":{"currency":"VRC","amount":"100"}},"languages":[{"language":"en"}]})");
}

// ---- python3-protobuf as an independent reader

// The schema files, found from this test's own source path.
std::filesystem::path proto_root() {
  // From the file, four parent_path steps climb out of tests/unit/schema to the root that holds
  // src. If __FILE__ is a relative path, the result may not exist, and the test then skips.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "src";
}

// Each file gets its own generated module only if it is listed here, and the reader imports
// metadata_pb2 directly.
const char* const kProtoFiles[] = {
    "schema/types/v2/claim.proto",          "schema/types/v2/purchase.proto",
    "schema/types/v2/support.proto",        "schema/types/v2/result.proto",
    "schema/types/legacy/legacy_claim.proto", "schema/types/legacy/stream.proto",
    "schema/types/legacy/metadata.proto",   "schema/types/legacy/source.proto",
    "schema/types/legacy/fee.proto",        "schema/types/legacy/certificate.proto",
    "schema/types/legacy/signature.proto",
};

// Decodes each (type, bytes) with Python modules that protoc generates from our .proto files,
// and lists every value of the enums callers look up by name.
constexpr const char* kPythonReader = R"(import json, sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format
from schema.types.v2 import claim_pb2, purchase_pb2, result_pb2, support_pb2
from schema.types.legacy import legacy_claim_pb2, metadata_pb2
classes = {'pb.Claim': claim_pb2.Claim, 'pb.Outputs': result_pb2.Outputs, 'pb.Support': support_pb2.Support,
           'pb.Purchase': purchase_pb2.Purchase, 'legacy_pb.Claim': legacy_claim_pb2.Claim}
messages = []
args = sys.argv[2:]
for name, data in zip(args[0::2], args[1::2]):
    message = classes[name].FromString(bytes.fromhex(data))
    messages.append({'json': json_format.MessageToDict(message, preserving_proto_field_name=True),
                     'bytes': message.SerializeToString().hex()})
enums = {e.full_name: [[v.number, v.name] for v in e.values] for e in (
    claim_pb2.Language.LanguageCode.DESCRIPTOR, claim_pb2.Language.Script.DESCRIPTOR,
    claim_pb2.Location.Country.DESCRIPTOR, metadata_pb2.Metadata.Language.DESCRIPTOR,
    claim_pb2.Fee.Currency.DESCRIPTOR, claim_pb2.ClaimList.ListType.DESCRIPTOR)}
print(json.dumps({'messages': messages, 'enums': enums}))
)";

// Proto field names are kept to match the Python side's preserving_proto_field_name=True, so the
// two dicts compare key for key. EXPECT is used because gtest's ASSERT cannot appear in a function
// that returns a value.
nlohmann::json cpp_json(const Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text, options).ok());
  return nlohmann::json::parse(text);
}

TEST(PythonProtobuf, DecodesOurBytesWithOurSchema) {
  if (!test::program_exists("/usr/bin/protoc") ||
      test::run_process({"/usr/bin/python3", "-c", "import google.protobuf"}).status != 0)
    GTEST_SKIP() << "needs protoc and python3-protobuf";
  const auto root = proto_root();
  if (!std::filesystem::exists(root / kProtoFiles[0])) GTEST_SKIP() << "schema files not found at " << root;
  test::TempDir out("vorn_pb2");
  // --python_out writes the generated modules into the temp dir, which the reader puts first on
  // sys.path. -I root lets imports between the schema files resolve.
  std::vector<std::string> protoc{"/usr/bin/protoc", "--python_out=" + out.path().string(), "-I", root.string()};
  for (const char* file : kProtoFiles) protoc.push_back((root / file).string());
  ASSERT_EQ(test::run_process(protoc).status, 0);

  // A claim holding values that only a newer schema names: they stay numbers on both sides.
  pb::Claim newer;
  // 7, 999 and 530 name no value of their enums, and proto3 enums keep such numbers rather than
  // dropping them.
  newer.mutable_collection()->set_list_type(static_cast<pb::ClaimList::ListType>(7));
  auto* language = newer.add_languages();
  language->set_language(static_cast<pb::Language::LanguageCode>(999));
  language->set_region(pb::Location::R876);
  newer.add_locations()->set_country(static_cast<pb::Location::Country>(530));
  pb::Purchase purchase;
  purchase.set_claim_hash(std::string(20, '\x07'));
  pb::Support support;
  support.set_emoji("\xf0\x9f\x91\x8d");
  support.set_comment("nice");
  pb::Claim empty_stream;
  empty_stream.mutable_stream();

  const pb::Claim stream = stream_claim();
  const pb::Outputs outputs = resolve_answer();
  const legacy_pb::Claim legacy = legacy_stream_claim();
  // The order matters: index 3 is the newer claim and index 6 is the empty stream, both checked by
  // index below.
  const std::vector<std::pair<std::string, const Message*>> messages = {
      {"pb.Claim", &stream},     {"pb.Outputs", &outputs}, {"legacy_pb.Claim", &legacy}, {"pb.Claim", &newer},
      {"pb.Purchase", &purchase}, {"pb.Support", &support}, {"pb.Claim", &empty_stream},
  };
  // The reader's arguments are the module directory followed by pairs of type name and hex bytes.
  std::vector<std::string> python{"/usr/bin/python3", "-c", kPythonReader, out.path().string()};
  for (const auto& [name, message] : messages) {
    python.push_back(name);
    // Hex keeps arbitrary bytes intact as a command-line argument.
    python.push_back(utils::hex_encode(serialize(*message)));
  }
  const auto result = test::run_process(python);
  ASSERT_EQ(result.status, 0);
  const auto answer = nlohmann::json::parse(result.output);

  ASSERT_EQ(answer["messages"].size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].first + " #" + std::to_string(i));
    const auto& decoded = answer["messages"][i];
    // Both sides must decode to the same JSON, which checks field numbers, types and enum names at
    // once.
    EXPECT_EQ(decoded["json"], cpp_json(*messages[i].second)) << decoded["json"].dump(1);
    // Python writes back exactly the bytes we wrote.
    EXPECT_EQ(decoded["bytes"], utils::hex_encode(serialize(*messages[i].second)));
  }
  // Python has no name for 999, so MessageToDict writes the number itself.
  EXPECT_EQ(answer["messages"][3]["json"]["languages"][0]["language"], 999);
  // Python also keeps the empty stream member when it writes the message back, preserving oneof
  // presence.
  EXPECT_EQ(answer["messages"][6]["bytes"], "0a00");

  // Enum anchors, numbers and names as the tables give them.
  const std::map<std::string, std::vector<std::pair<int, std::string>>> anchors = {
      {"pb.Language.LanguageCode",
       {{0, "UNKNOWN_LANGUAGE"}, {1, "en"}, {2, "aa"}, {40, "es"}, {116, "nl"}, {183, "zh"}, {184, "zu"}}},
      {"pb.Language.Script",
       {{0, "UNKNOWN_SCRIPT"}, {1, "Adlm"}, {31, "Cyrl"}, {55, "Hani"}, {88, "Latn"}, {138, "Plrd"}, {139, "Piqd"}, {199, "Zzzz"}}},
      {"pb.Location.Country",
       {{0, "UNKNOWN_COUNTRY"}, {1, "AF"}, {83, "DE"}, {112, "JP"}, {236, "US"}, {249, "ZW"}, {250, "R001"}, {319, "R419"}, {529, "R876"}}},
      {"legacy_pb.Metadata.Language", {{0, "UNKNOWN_LANGUAGE"}, {1, "en"}, {2, "aa"}, {184, "zu"}}},
      {"pb.Fee.Currency", {{0, "UNKNOWN_CURRENCY"}, {1, "VRC"}, {2, "BTC"}, {3, "USD"}}},
      {"pb.ClaimList.ListType", {{0, "COLLECTION"}, {2, "DERIVATION"}}},
  };
  const std::map<std::string, std::size_t> counts = {
      {"pb.Language.LanguageCode", 185}, {"pb.Language.Script", 200}, {"pb.Location.Country", 530},
      {"legacy_pb.Metadata.Language", 185}, {"pb.Fee.Currency", 4}, {"pb.ClaimList.ListType", 2},
  };
  for (const auto& [name, values] : anchors) {
    SCOPED_TRACE(name);
    const auto& listed = answer["enums"][name];
    // The full value count of each enum is checked, not only the sampled anchors.
    ASSERT_EQ(listed.size(), counts.at(name));
    std::map<int, std::string> by_number;
    // A later entry with the same number overwrites an earlier one, so a map smaller than the list
    // reveals a duplicate.
    for (const auto& entry : listed) by_number[entry[0].get<int>()] = entry[1].get<std::string>();
    EXPECT_EQ(by_number.size(), listed.size());  // no number twice
    // operator[] yields "" for a number missing from the list, so a missing anchor fails this
    // comparison.
    for (const auto& [number, expected] : values) EXPECT_EQ(by_number[number], expected) << number;
    // Numbered from 0 without gaps, except ListType, which has no 1.
    if (name != "pb.ClaimList.ListType") {
      // With no duplicates, a largest number equal to the count minus one leaves no room for a
      // gap, provided none of the numbers is negative.
      EXPECT_EQ(by_number.rbegin()->first + 1, static_cast<int>(listed.size()));
    }
  }
}

}  // namespace
}  // namespace vorn::schema
