/*
 * Turns the two older claim encodings into Claim objects: a version-0 JSON object describing a
 * stream, and a version-1 legacy_pb.Claim holding a stream or a certificate. Each public reader
 * parses the bytes, sets the version and fills the claim through read_json or read_protobuf. Those
 * write the stream fields, fee and tags, or the channel key, plus any publisher signature. Helpers
 * report bad values as error::ValueError, and both readers turn these into DecodeError, so callers
 * see only DecodeError for malformed field values.
 */
#include "schema/legacy.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/json_values.h"
#include "schema/text_util.h"
#include "schema/types/legacy/legacy_claim.pb.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"

namespace vorn::schema::detail {

namespace {

using ordered_json = nlohmann::ordered_json;

// Old JSON claims wrote null for absent text as often as they left the key out.
std::string text_or_empty(const ordered_json& object, const char* key) {
  // Absent and null both give the empty string; any other non-string, such as a number, throws
  // ValueError naming the key.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) throw error::ValueError(std::string("Invalid value for ") + key + ".");
  return found->get<std::string>();
}

// Only booleans and non-zero numbers count as true: "nsfw": 1 is true, while the string "true" or
// an object is false.
bool truthy(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  return false;
}

// The exact value the old software held: a JSON float is taken at its binary value, as
// it was when the claim was written.
Decimal json_amount(const ordered_json& value) {
  if (value.is_number_float()) return Decimal::from_double(value.get<double>());
  // Unsigned is tested before signed because nlohmann reports unsigned values as integers too; in
  // this order 18446744073709551615 keeps its value instead of being read as int64. Booleans,
  // null, arrays and objects throw.
  if (value.is_number_unsigned()) return Decimal::from_unsigned(value.get<std::uint64_t>());
  if (value.is_number_integer()) return Decimal(value.get<std::int64_t>());
  if (value.is_string()) return Decimal::parse(value.get_ref<const std::string&>());
  throw error::ValueError("Invalid fee amount.");
}

// Both callers check the currency against VRC, USD and BTC first; any other text would land in the
// BTC amount.
void set_amount(Fee fee, std::string_view currency, const Decimal& amount) {
  if (currency == "VRC") fee.set_vrc(amount);
  else if (currency == "USD") fee.set_usd(amount);
  else fee.set_btc(amount);
}

// Returns the argument itself, so the check makes no copy; read_legacy_protobuf_claim turns the
// ValueError into DecodeError.
const std::string& checked_text(const std::string& text) {
  if (!is_utf8(text)) throw error::ValueError("Text is not valid UTF-8.");
  return text;
}

void read_json(Claim& claim, const ordered_json& value) {
  Stream stream = claim.stream();
  // A "sources" that is not an object, or lacks a non-null vorn_sd_hash, leaves the sd hash unset;
  // a non-string hash throws.
  if (const auto sources = value.find("sources"); sources != value.end() && sources->is_object()) {
    if (const auto sd_hash = sources->find("vorn_sd_hash"); sd_hash != sources->end() && !sd_hash->is_null()) {
      if (!sd_hash->is_string()) throw error::ValueError("Invalid sd hash.");
      stream.source().set_sd_hash(sd_hash->get_ref<const std::string&>());
    }
  }
  // The underscore key wins whenever it is present, even as null: {"content_type": null,
  // "content-type": "video/mp4"} yields an empty type, which the next line replaces with
  // application/octet-stream.
  std::string media_type =
      value.contains("content_type") ? text_or_empty(value, "content_type") : text_or_empty(value, "content-type");
  stream.source().set_media_type(media_type.empty() ? "application/octet-stream" : media_type);
  stream.set_title(text_or_empty(value, "title"));
  stream.set_description(text_or_empty(value, "description"));
  // An empty or null thumbnail leaves stream.thumbnail() untouched.
  if (const auto thumbnail = text_or_empty(value, "thumbnail"); !thumbnail.empty()) stream.thumbnail().set_url(thumbnail);
  stream.set_author(text_or_empty(value, "author"));
  stream.set_license(text_or_empty(value, "license"));
  stream.set_license_url(text_or_empty(value, "license_url"));

  if (const auto language = value.find("language"); language != value.end() && language->is_string()) {
    std::string tag = language->get<std::string>();
    std::string lowered = tag;
    // The lowercase copy only serves the comparison with "english"; any other tag is appended as
    // written, so "English" becomes "en" but "EN" stays "EN".
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "english") tag = "en";
    // A language the list rejects is swallowed here, so it drops only that field rather than the
    // whole claim.
    try {
      if (!tag.empty()) stream.languages().append(tag);
    } catch (const error::ValueError&) {
      // Free text from before language tags: nothing to keep.
    }
  }
  if (const auto nsfw = value.find("nsfw"); nsfw != value.end() && truthy(*nsfw)) stream.tags().append("mature");

  // Only the first key of the fee object is read; ordered_json keeps written order, so {"USD":
  // {...}, "VRC": {...}} gives a USD fee. An unknown currency throws DecodeError directly, which
  // the reader's ValueError handler lets through unchanged.
  if (const auto fee = value.find("fee"); fee != value.end() && fee->is_object() && !fee->empty()) {
    const std::string currency = fee->begin().key();
    const ordered_json& details = fee->begin().value();
    if (currency != "VRC" && currency != "USD" && currency != "BTC") throw DecodeError("Unknown currency: " + currency);
    // Details that are not an object, or lack an amount or a string address, leave those parts of
    // the fee unset.
    if (details.is_object()) {
      if (const auto amount = details.find("amount"); amount != details.end())
        set_amount(stream.fee(), currency, json_amount(*amount));
      if (const auto address = details.find("address"); address != details.end() && address->is_string())
        stream.fee().set_address(address->get_ref<const std::string&>());
    }
  }
}

void read_protobuf(Claim& claim, legacy_pb::Claim& old) {
  // A certificate becomes a channel holding only the public key bytes; every other claim type is
  // read as a stream.
  if (old.claimtype() == legacy_pb::Claim::certificateType) {
    const std::string& key = old.certificate().publickey();
    claim.channel().set_public_key_bytes(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  } else {
    Stream stream = claim.stream();
    const auto& metadata = old.stream().metadata();
    stream.set_title(checked_text(metadata.title()));
    stream.set_description(checked_text(metadata.description()));
    stream.set_author(checked_text(metadata.author()));
    stream.set_license(checked_text(metadata.license()));
    stream.set_license_url(checked_text(metadata.licenseurl()));
    if (metadata.has_thumbnail()) stream.thumbnail().set_url(checked_text(metadata.thumbnail()));
    // Unlike the JSON reader, a language name the list rejects here fails the whole claim.
    if (metadata.language() != legacy_pb::Metadata::UNKNOWN_LANGUAGE)
      stream.languages().append(legacy_pb::Metadata::Language_Name(metadata.language()));
    const auto& source = old.stream().source();
    stream.source().set_media_type(checked_text(source.contenttype()));
    stream.source().set_sd_hash_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(source.source().data()), source.source().size()));
    if (metadata.nsfw()) stream.tags().append("mature");
    if (metadata.has_fee()) {
      const auto& fee = metadata.fee();
      stream.fee().set_address_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(fee.address().data()), fee.address().size()));
      const std::string currency = legacy_pb::Fee::Currency_Name(fee.currency());
      if (currency != "VRC" && currency != "USD" && currency != "BTC")
        throw DecodeError("Unsupported currency: " + currency);
      // The stored amount is converted to double first, so Decimal::from_double takes that
      // double's binary value.
      set_amount(stream.fee(), currency, Decimal::from_double(static_cast<double>(fee.amount())));
    }
  }
  // The signature is read for certificates and streams alike.
  if (old.has_publishersignature()) {
    const auto& signature = old.publishersignature();
    const std::string& certificate_id = signature.certificateid();
    if (certificate_id.size() != ClaimHash().size()) throw DecodeError("Legacy certificate id is not 20 bytes long.");
    claim.signature = std::vector<std::uint8_t>(signature.signature().begin(), signature.signature().end());
    claim.signature_type = legacy_pb::KeyType_Name(signature.signaturetype());
    ClaimHash hash{};
    // The id's bytes are stored back to front relative to ClaimHash: id bytes 01 02 … 14 give a
    // hash starting 14 13.
    std::reverse_copy(certificate_id.begin(), certificate_id.end(), hash.begin());
    claim.signing_channel_hash = hash;
    // This must come after the copies above, since certificate_id and signature refer into the
    // part being cleared. It is why old is non-const; unsigned_payload then holds the message
    // re-serialized without its signature.
    old.clear_publishersignature();
    claim.unsigned_payload = serialize_message(old);
  }
}

}  // namespace

Claim read_legacy_json_claim(std::string_view bytes) {
  ordered_json value;
  try {
    value = parse_json(bytes);
  } catch (const nlohmann::json::exception&) {
    throw DecodeError("Could not parse JSON.");
  } catch (const error::ValueError&) {
    throw DecodeError("Could not parse JSON.");
  }
  // Valid JSON that is not an object, such as an array or a number, is refused the same way.
  if (!value.is_object()) throw DecodeError("Could not parse JSON.");
  Claim claim;
  claim.version = 0;
  try {
    read_json(claim, value);
  } catch (const error::ValueError& e) {
    throw DecodeError(e.message());
  }
  return claim;
}

Claim read_legacy_protobuf_claim(std::string_view bytes) {
  legacy_pb::Claim old;
  parse_message(old, bytes);
  Claim claim;
  claim.version = 1;
  try {
    read_protobuf(claim, old);
  } catch (const error::ValueError& e) {
    throw DecodeError(e.message());
  }
  return claim;
}

}  // namespace vorn::schema::detail
