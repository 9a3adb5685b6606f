/*
 * Wraps a protobuf claim message with editors for its four kinds (stream, channel, collection,
 * repost), applies API-style named values to it, and renders it back as JSON. Claim owns the
 * message, while BaseClaim and the kind wrappers hold pointers into it. Sub-message views get a
 * reader that never creates the sub-message and a writer that does. BaseClaim::update works in a
 * fixed order: prefixed object fields such as thumbnail_url, then clearing and appending repeated
 * fields, then the remaining scalar fields; Stream::update handles fee, source and media data
 * before that. to_dict starts from the protobuf JSON, lifts the kind's own fields to the top and
 * rewrites bytes, languages, locations and fees into readable forms.
 */
#include "schema/claim.h"

#include <limits>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/json_values.h"
#include "schema/legacy.h"
#include "schema/media_metadata.h"
#include "schema/media_types.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"
#include "utils/base58.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace vorn::schema {

namespace {

using json = nlohmann::json;

// Built once on first use as a function-local static and shared by every later log call.
const auto& logger() {
  static const auto instance = log::get("vorn.schema");
  return instance;
}

// Reinterprets the string's characters as bytes without copying, so the span is valid only while
// value lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& value) {
  return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

// An unset or unknown oneof case gives an empty view, which callers read as "no kind".
std::string_view kind_name(pb::Claim::TypeCase kind) {
  switch (kind) {
    case pb::Claim::kStream: return Claim::STREAM;
    case pb::Claim::kChannel: return Claim::CHANNEL;
    case pb::Claim::kCollection: return Claim::COLLECTION;
    case pb::Claim::kRepost: return Claim::REPOST;
    default: return {};
  }
}

// Kind wrappers make an empty claim their kind and refuse a claim of another.
void require_kind(const pb::Claim& claim, pb::Claim::TypeCase kind) {
  // An unset type passes so a fresh claim can become any kind. The check runs before the
  // constructors call mutable_, which would otherwise switch the oneof and drop the other kind's
  // data.
  if (claim.type_case() != pb::Claim::TYPE_NOT_SET && claim.type_case() != kind)
    throw error::ValueError("Claim is not a " + std::string(kind_name(kind)) + ".");
}

// Only a JSON boolean is accepted; the text "true" or the number 1 throws, naming the field.
bool flag_value(const json& value, std::string_view field) {
  if (!value.is_boolean()) throw error::ValueError("Invalid value for " + std::string(field) + ": " + detail::show(value));
  return value.get<bool>();
}

// A missing key gives nullopt, but a JSON null is returned as a value, so callers can tell
// "absent" from "null". The popped key is gone from values, so later passes no longer see it.
std::optional<json> pop(json& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  json value = std::move(*found);
  values.erase(found);
  return value;
}

// preserve_proto_field_names keeps snake_case keys such as license_url and claim_hash, which the
// lookups here and in to_dict rely on. A failure to print or to reparse throws the same
// ValueError.
json message_json(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok())
    throw error::ValueError("Claim cannot be shown as JSON.");
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    throw error::ValueError("Claim cannot be shown as JSON.");
  }
}

// The fields every kind shares, with the kind's own merged in.
json base_dict(const pb::Claim& claim) {
  // Example: a stream prints as {"title": ..., "stream": {"author": ...}}; popping "stream" and
  // copying its items gives {"title": ..., "author": ...}. A kind key equal to a shared one
  // overwrites it.
  json out = message_json(claim);
  const std::string kind(kind_name(claim.type_case()));
  if (!kind.empty()) {
    if (auto own = pop(out, kind)) {
      for (auto& [key, value] : own->items()) out[key] = std::move(value);
    }
  }
  if (auto found = out.find("languages"); found != out.end()) {
    // A value from a newer schema has no name for a tag: that entry keeps the protobuf JSON
    // form, where it shows as its number.
    json& entries = *found;
    // Index i of the JSON array matches claim.languages(i), because both list the entries in
    // order.
    for (int i = 0; i < claim.languages_size(); ++i) {
      const auto& language = claim.languages(i);
      if (!pb::Language_LanguageCode_IsValid(language.language()) || !pb::Language_Script_IsValid(language.script()) ||
          !pb::Location_Country_IsValid(language.region()))
        continue;
      // Language wraps a non-const message, so a copy keeps the const claim untouched.
      pb::Language copy = language;
      entries[static_cast<std::size_t>(i)] = Language(copy).langtag();
    }
  }
  // The whole list is rebuilt with Location::to_dict, which shows latitude and longitude as
  // decimal texts rather than stored scaled integers.
  if (out.contains("locations")) {
    json locations = json::array();
    for (const auto& location : claim.locations()) {
      pb::Location copy = location;
      locations.push_back(Location(copy).to_dict());
    }
    out["locations"] = std::move(locations);
  }
  return out;
}

// Adapts a pointer-returning mutable_ accessor to the reference-returning writer that MessageRef
// expects.
template <typename M>
MessageRef<M> ref(std::function<const M&()> read, std::function<M*()> write) {
  return MessageRef<M>(std::move(read), [write = std::move(write)]() -> M& { return *write(); });
}

}  // namespace

// ---- BaseClaim

std::string BaseClaim::title() const { return claim_->title(); }
void BaseClaim::set_title(std::string_view title) { claim_->set_title(std::string(title)); }
std::string BaseClaim::description() const { return claim_->description(); }
void BaseClaim::set_description(std::string_view description) { claim_->set_description(std::string(description)); }

// The claim pointer is captured instead of this, so the Source still works after this wrapper is
// gone, as long as the claim message lives.
Source BaseClaim::thumbnail() {
  pb::Claim* claim = claim_;
  return Source(ref<pb::Source>([claim]() -> const pb::Source& { return claim->thumbnail(); },
                                [claim] { return claim->mutable_thumbnail(); }));
}

TagList BaseClaim::tags() { return TagList(*claim_); }
LanguageList BaseClaim::languages() { return LanguageList(*claim_); }
LocationList BaseClaim::locations() { return LocationList(*claim_); }
std::vector<std::string> BaseClaim::langtags() const { return LanguageList(*claim_).langtags(); }

// Only "thumbnail" is known at this level; the kinds check their own names first and defer here.
Source BaseClaim::object_field(std::string_view name) {
  if (name == "thumbnail") return thumbnail();
  throw error::ValueError("Unknown field: " + std::string(name));
}

// An unknown name is ignored; update passes only names from repeated_fields().
void BaseClaim::clear_repeated(std::string_view field) {
  if (field == "tags") tags().clear();
  else if (field == "languages") languages().clear();
  else if (field == "locations") locations().clear();
}

// Locations take an object or a text; the other lists take only text. A text item for a field no
// branch names is dropped without error.
void BaseClaim::append_repeated(std::string_view field, const json& item) {
  if (field == "locations") {
    if (!item.is_string() && !item.is_object())
      throw error::ValueError("Unknown locations value: " + detail::show(item));
    locations().append(item);
    return;
  }
  if (!item.is_string()) throw error::ValueError("Unknown " + std::string(field) + " value: " + detail::show(item));
  const auto& text = item.get_ref<const std::string&>();
  if (field == "tags") tags().append(text);
  else if (field == "languages") languages().append(text);
}

// Returns false for a key it does not handle so that update can report "Unknown field". Kind
// overrides try their keys first and then fall back here.
bool BaseClaim::set_field(std::string_view key, const json& value) {
  if (key == "title") set_title(detail::text_value(value, key));
  else if (key == "description") set_description(detail::text_value(value, key));
  else return false;
  return true;
}

// Null is rejected for every key here, since only the fee keys of Stream::update may be null.
void BaseClaim::check_no_nulls(const json& values) const {
  for (const auto& [key, value] : values.items())
    if (value.is_null()) throw error::InputValueIsNoneError(key);
}

// Null input counts as an empty object, so update(null) changes nothing.
void BaseClaim::update(const json& input) {
  if (!input.is_object() && !input.is_null()) throw error::ValueError("Claim values must be named.");
  json values = input.is_null() ? json::object() : input;
  check_no_nulls(values);

  // Keys are copied first because pop erases from values, which would break iteration over them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : values.items()) keys.push_back(key);
  for (const auto& key : keys) {
    // Example: "thumbnail_url" matches the prefix "thumbnail_", so Source::set_field gets "url".
    // The first matching object field wins and the break stops the search.
    for (const auto field : object_fields()) {
      const std::string prefix = std::string(field) + "_";
      if (!key.starts_with(prefix)) continue;
      const json value = *pop(values, key);
      if (!object_field(field).set_field(std::string_view(key).substr(prefix.size()), value))
        throw error::ValueError("Unknown field: " + key);
      break;
    }
  }

  // For each repeated field, a true clear_X empties the list before X's items are appended, so
  // clear_tags with tags replaces the tags. A single string counts as a one-item list.
  for (const auto field : repeated_fields()) {
    const std::string name(field);
    if (const auto clear = pop(values, "clear_" + name); clear && flag_value(*clear, "clear_" + name))
      clear_repeated(field);
    const auto items = pop(values, name);
    if (!items) continue;
    if (items->is_string()) {
      append_repeated(field, *items);
    } else if (items->is_array()) {
      for (const auto& item : *items) append_repeated(field, item);
    } else {
      throw error::ValueError("Unknown " + name + " value: " + detail::show(*items));
    }
  }

  // What is left must be a scalar field of the kind. The first unknown key throws, possibly after
  // earlier keys were already applied.
  for (const auto& [key, value] : values.items())
    if (!set_field(key, value)) throw error::ValueError("Unknown field: " + key);
}

json BaseClaim::to_dict() const { return base_dict(*claim_); }

// ---- Stream

Stream::Stream(pb::Claim& claim) : BaseClaim(claim) {
  // The kind check must come before mutable_stream, which would switch a claim of another kind
  // into a stream.
  require_kind(claim, pb::Claim::kStream);
  stream_ = claim.mutable_stream();
}

std::string Stream::author() const { return stream_->author(); }
void Stream::set_author(std::string_view author) { stream_->set_author(std::string(author)); }
std::string Stream::license() const { return stream_->license(); }
void Stream::set_license(std::string_view license) { stream_->set_license(std::string(license)); }
std::string Stream::license_url() const { return stream_->license_url(); }
void Stream::set_license_url(std::string_view license_url) { stream_->set_license_url(std::string(license_url)); }
std::int64_t Stream::release_time() const { return stream_->release_time(); }
void Stream::set_release_time(std::int64_t release_time) { stream_->set_release_time(release_time); }

// Reading through this view does not create the fee, so has_fee stays false until a setter runs.
Fee Stream::fee() {
  pb::Stream* stream = stream_;
  return Fee(ref<pb::Fee>([stream]() -> const pb::Fee& { return stream->fee(); },
                          [stream] { return stream->mutable_fee(); }));
}
bool Stream::has_fee() const { return stream_->has_fee(); }

Source Stream::source() {
  pb::Stream* stream = stream_;
  return Source(ref<pb::Source>([stream]() -> const pb::Source& { return stream->source(); },
                                [stream] { return stream->mutable_source(); }));
}
bool Stream::has_source() const { return stream_->has_source(); }

Image Stream::image() {
  pb::Stream* stream = stream_;
  return Image(ref<pb::Image>([stream]() -> const pb::Image& { return stream->image(); },
                              [stream] { return stream->mutable_image(); }));
}
Video Stream::video() {
  pb::Stream* stream = stream_;
  return Video(ref<pb::Video>([stream]() -> const pb::Video& { return stream->video(); },
                              [stream] { return stream->mutable_video(); }));
}
Audio Stream::audio() {
  pb::Stream* stream = stream_;
  return Audio(ref<pb::Audio>([stream]() -> const pb::Audio& { return stream->audio(); },
                              [stream] { return stream->mutable_audio(); }));
}

// Reports which media sub-message is set, not the source's media type; nullopt when none is set.
std::optional<std::string> Stream::stream_type() const {
  switch (stream_->type_case()) {
    case pb::Stream::kImage: return "image";
    case pb::Stream::kVideo: return "video";
    case pb::Stream::kAudio: return "audio";
    case pb::Stream::kSoftware: return "software";
    default: return std::nullopt;
  }
}

// Streams add "source" as an object field, so source_ prefixed keys reach Source::set_field.
Source Stream::object_field(std::string_view name) {
  if (name == "source") return source();
  return BaseClaim::object_field(name);
}

bool Stream::set_field(std::string_view key, const json& value) {
  if (key == "author") set_author(detail::text_value(value, key));
  else if (key == "license") set_license(detail::text_value(value, key));
  else if (key == "license_url") set_license_url(detail::text_value(value, key));
  else if (key == "release_time") set_release_time(detail::integer_value(value, key));
  else return BaseClaim::set_field(key, value);
  return true;
}

// Applies only the named values, with no file, dimensions or duration, through the same path as
// the full update.
void Stream::update(const json& values) { update(std::nullopt, std::nullopt, std::nullopt, std::nullopt, values); }

namespace {

// Pops the key; absent and null both give nullopt, and any other non-text throws through
// text_value.
std::optional<std::string> optional_text(json& values, const std::string& key) {
  auto value = pop(values, key);
  if (!value || value->is_null()) return std::nullopt;
  return detail::text_value(*value, key);
}

// A dimension given by the caller, else found in the metadata, else (logged) left unset.
std::optional<std::uint32_t> dimension(std::optional<std::uint32_t> given, const std::optional<MediaMetadata>& metadata,
                                       std::optional<std::uint32_t> MediaMetadata::*field, std::string_view name) {
  // The caller's value wins over the metadata. A warning is logged only when metadata was read but
  // lacks the field; no metadata at all stays silent.
  if (given) return given;
  if (!metadata) return std::nullopt;
  // field is a member pointer, so this one helper serves both height and width.
  if (!((*metadata).*field)) {
    VLOG_WARNING(logger(), "Could not extract {} from file metadata.", name);
    return std::nullopt;
  }
  return (*metadata).*field;
}

std::optional<std::uint32_t> duration_seconds(std::optional<std::uint32_t> given,
                                              const std::optional<MediaMetadata>& metadata) {
  if (given) return given;
  if (!metadata) return std::nullopt;
  // A negative count, or one too large for uint32 after division, counts as missing rather than
  // wrapping. Example: a count of 61500 gives 61 after the integer division.
  if (!metadata->duration || metadata->duration->count() < 0 ||
      metadata->duration->count() / 1000 > std::numeric_limits<std::uint32_t>::max()) {
    VLOG_WARNING(logger(), "Could not extract duration from file metadata.");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(metadata->duration->count() / 1000);
}

}  // namespace

// The order of steps matters: fee, source hashes and name, stream type, file size, media
// sub-message, and finally BaseClaim::update for every key still left.
void Stream::update(const std::optional<std::filesystem::path>& file_path, std::optional<std::uint32_t> height,
                    std::optional<std::uint32_t> width, std::optional<std::uint32_t> duration, const json& input,
                    const MediaMetadataReader* metadata_reader) {
  if (!input.is_object() && !input.is_null()) throw error::ValueError("Claim values must be named.");
  json values = input.is_null() ? json::object() : input;

  // The fee first: its null values mean "not given", unlike everywhere else.
  const auto clear_fee = pop(values, "clear_fee");
  // The fee keys are popped before check_no_nulls runs, which is what lets them be null here.
  const auto fee_address = optional_text(values, "fee_address");
  const auto fee_currency = optional_text(values, "fee_currency");
  std::optional<Decimal> fee_amount;
  if (auto amount = pop(values, "fee_amount"); amount && !amount->is_null())
    fee_amount = detail::decimal_value(*amount, "fee_amount");
  // A true clear_fee drops the whole fee and ignores any address, currency or amount given with
  // it. Otherwise Fee::update gets them, even when all three are nullopt.
  if (clear_fee && !clear_fee->is_null() && flag_value(*clear_fee, "clear_fee"))
    stream_->clear_fee();
  else
    fee().update(fee_address, fee_currency, fee_amount);

  check_no_nulls(values);

  // Only one of the two hashes is taken per call: when both are given, sd_hash is applied and
  // bt_infohash stays among the values.
  if (auto sd_hash = pop(values, "sd_hash")) {
    source().set_sd_hash(detail::text_value(*sd_hash, "sd_hash"));
  } else if (auto bt_infohash = pop(values, "bt_infohash")) {
    source().set_bt_infohash(detail::text_value(*bt_infohash, "bt_infohash"));
  }
  if (auto file_name = pop(values, "file_name")) source().set_name(detail::text_value(*file_name, "file_name"));
  if (auto file_hash = pop(values, "file_hash")) source().set_file_hash(detail::text_value(*file_hash, "file_hash"));

  // Stream type precedence: a file path, then the source name's extension, then the stored media
  // type. With none of these, new_type stays nullopt.
  std::optional<std::string> new_type;
  if (file_path) {
    new_type = source().update(*file_path);
  } else if (const auto name = source().name(); !name.empty()) {
    // Only a name: judged by its extension, never by a file that happens to bear the name.
    auto [media_type, stream_type] = guess_media_type(name, false);
    source().set_media_type(media_type);
    new_type = stream_type;
  } else if (const auto media_type = source().media_type(); !media_type.empty()) {
    new_type = guess_stream_type(media_type);
  }

  // Popped after source().update, so a given size overrides the size read from the file.
  if (auto file_size = pop(values, "file_size")) source().set_size(detail::unsigned_value(*file_size, "file_size"));

  // A media sub-message of another type is cleared, and so is any current one when no new type was
  // found. Example: a video claim given the name "a.mp3" loses its video dimensions and becomes
  // audio.
  if (const auto current = stream_type(); current && current != new_type) stream_->clear_type();

  if (new_type == "image" || new_type == "video" || new_type == "audio") {
    std::optional<MediaMetadata> metadata;
    // Metadata is read only for a file, and only when at least one of the three values is missing.
    // A reader failure is logged, and the values that were given are still applied.
    if (file_path && !(duration && width && height)) {
      const NullMediaMetadataReader none;
      try {
        metadata = (metadata_reader ? *metadata_reader : static_cast<const MediaMetadataReader&>(none)).read(*file_path);
      } catch (const std::exception& e) {
        VLOG_ERROR(logger(), "Could not read file metadata.");
        VLOG_DEBUG(logger(), "reading metadata of {} failed: {}", file_path->string(), e.what());
      }
    }
    if (*new_type == "image") {
      if (const auto value = dimension(height, metadata, &MediaMetadata::height, "height")) image().set_height(*value);
      if (const auto value = dimension(width, metadata, &MediaMetadata::width, "width")) image().set_width(*value);
    } else if (*new_type == "video") {
      if (const auto value = dimension(height, metadata, &MediaMetadata::height, "height")) video().set_height(*value);
      if (const auto value = dimension(width, metadata, &MediaMetadata::width, "width")) video().set_width(*value);
      if (const auto value = duration_seconds(duration, metadata)) video().set_duration(*value);
    } else {
      if (const auto value = duration_seconds(duration, metadata)) audio().set_duration(*value);
    }
  }

  // The keys popped above are gone, so the base pass sees only the rest and still rejects nulls
  // and unknown keys.
  BaseClaim::update(values);
}

json Stream::to_dict() const {
  json out = base_dict(*claim_);
  if (auto found = out.find("source"); found != out.end()) {
    json& source = *found;
    const auto& message = stream_->source();
    // Protobuf JSON shows bytes fields as base64; these are rewritten as hex.
    if (source.contains("hash")) source["hash"] = utils::hex_encode(message.hash());
    if (source.contains("sd_hash")) source["sd_hash"] = utils::hex_encode(message.sd_hash());
    if (source.contains("bt_infohash")) source["bt_infohash"] = utils::hex_encode(message.bt_infohash());
    // stream_type is derived from the media type and added at the top level only when a media type
    // shows.
    if (source.contains("media_type")) out["stream_type"] = guess_stream_type(message.media_type());
  }
  if (auto found = out.find("fee"); found != out.end()) {
    json& fee = *found;
    // A copy lets the Fee wrapper, which needs a non-const message, read from the const stream.
    pb::Fee copy = stream_->fee();
    const Fee wrapper(copy);
    if (fee.contains("address")) fee["address"] = *wrapper.address();
    if (fee.contains("amount")) {
      // A currency this program does not know leaves the amount in its smallest unit.
      if (const auto amount = wrapper.amount()) fee["amount"] = amount->to_string();
    }
  }
  return out;
}

// ---- Channel

Channel::Channel(pb::Claim& claim) : BaseClaim(claim) {
  require_kind(claim, pb::Claim::kChannel);
  channel_ = claim.mutable_channel();
}

// Encodes whatever channel_public_key_bytes returns, which may differ from the stored bytes, and
// passes on its ValueError.
std::string Channel::public_key() const { return utils::hex_encode(public_key_bytes()); }
// The hex decode error is replaced by one that names the field.
void Channel::set_public_key(std::string_view hex) {
  try {
    set_public_key_bytes(utils::hex_decode(hex));
  } catch (const error::ValueError&) {
    throw error::ValueError("Invalid hex value for public_key.");
  }
}
std::vector<std::uint8_t> Channel::public_key_bytes() const {
  return channel_public_key_bytes(as_bytes(channel_->public_key()));
}
void Channel::set_public_key_bytes(std::span<const std::uint8_t> key) {
  channel_->set_public_key(std::string(key.begin(), key.end()));
}
std::string Channel::email() const { return channel_->email(); }
void Channel::set_email(std::string_view email) { channel_->set_email(std::string(email)); }
std::string Channel::website_url() const { return channel_->website_url(); }
void Channel::set_website_url(std::string_view url) { channel_->set_website_url(std::string(url)); }

Source Channel::cover() {
  pb::Channel* channel = channel_;
  return Source(ref<pb::Source>([channel]() -> const pb::Source& { return channel->cover(); },
                                [channel] { return channel->mutable_cover(); }));
}

ClaimList Channel::featured() {
  pb::Channel* channel = channel_;
  return ClaimList(ref<pb::ClaimList>([channel]() -> const pb::ClaimList& { return channel->featured(); },
                                      [channel] { return channel->mutable_featured(); }));
}

// Channels add "cover" as an object field; other names go to the base.
Source Channel::object_field(std::string_view name) {
  if (name == "cover") return cover();
  return BaseClaim::object_field(name);
}

void Channel::clear_repeated(std::string_view field) {
  if (field == "featured") featured().clear();
  else BaseClaim::clear_repeated(field);
}

// Only featured items are handled here; items for every other field go to BaseClaim.
void Channel::append_repeated(std::string_view field, const json& item) {
  if (field != "featured") return BaseClaim::append_repeated(field, item);
  if (!item.is_string()) throw error::ValueError("Unknown featured value: " + detail::show(item));
  featured().append(item.get_ref<const std::string&>());
}

bool Channel::set_field(std::string_view key, const json& value) {
  if (key == "public_key") set_public_key(detail::text_value(value, key));
  else if (key == "email") set_email(detail::text_value(value, key));
  else if (key == "website_url") set_website_url(detail::text_value(value, key));
  else return BaseClaim::set_field(key, value);
  return true;
}

json Channel::to_dict() const {
  json out = base_dict(*claim_);
  const std::string& stored = channel_->public_key();
  // The key is added only when bytes are stored; unreadable keys fall back to hex of the stored
  // bytes.
  if (!stored.empty()) {
    try {
      out["public_key"] = public_key();
    } catch (const error::ValueError&) {
      out["public_key"] = utils::hex_encode(stored);  // not a key we can read: shown as stored
    }
  }
  // Reached only when featured already shows in the JSON, so mutable_featured does not add a list
  // that was not there.
  if (out.contains("featured")) out["featured"] = ClaimList(*channel_->mutable_featured()).ids();
  return out;
}

// ---- Repost and Collection

Repost::Repost(pb::Claim& claim) : BaseClaim(claim) {
  require_kind(claim, pb::Claim::kRepost);
  // Creates the empty repost, so a fresh claim becomes a repost on construction.
  claim.mutable_repost();
}

ClaimReference Repost::reference() { return ClaimReference(*claim_->mutable_repost()); }

json Repost::to_dict() const {
  json out = base_dict(*claim_);
  // base_dict already lifted the repost's claim_hash to the top; it is replaced by the claim_id
  // text.
  if (pop(out, "claim_hash")) out["claim_id"] = ClaimReference(*claim_->mutable_repost()).claim_id();
  return out;
}

Collection::Collection(pb::Claim& claim) : BaseClaim(claim) {
  require_kind(claim, pb::Claim::kCollection);
  claim.mutable_collection();
}

ClaimList Collection::claims() { return ClaimList(*claim_->mutable_collection()); }

void Collection::clear_repeated(std::string_view field) {
  if (field == "claims") claims().clear();
  else BaseClaim::clear_repeated(field);
}

void Collection::append_repeated(std::string_view field, const json& item) {
  if (field != "claims") return BaseClaim::append_repeated(field, item);
  if (!item.is_string()) throw error::ValueError("Unknown claims value: " + detail::show(item));
  claims().append(item.get_ref<const std::string&>());
}

json Collection::to_dict() const {
  json out = base_dict(*claim_);
  // After the merge, claim_references sits at the top; it is replaced by claim ids only when the
  // list is non-empty.
  if (const auto references = pop(out, "claim_references"); references && !references->empty())
    out["claims"] = ClaimList(*claim_->mutable_collection()).ids();
  return out;
}

// ---- Claim

Claim::Claim() : message_(std::make_unique<pb::Claim>()) {}
// The message is copied, so the Claim owns its own and later edits do not reach the caller's
// message.
Claim::Claim(const pb::Claim& message) : message_(std::make_unique<pb::Claim>(message)) {}
// Deep copy: each Claim has its own message, so wrappers made from one never edit the other.
Claim::Claim(const Claim& other) : Signable(other), message_(std::make_unique<pb::Claim>(*other.message_)) {}
Claim& Claim::operator=(const Claim& other) {
  if (this != &other) {
    Signable::operator=(other);
    message_ = std::make_unique<pb::Claim>(*other.message_);
  }
  return *this;
}
Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;
Claim::~Claim() = default;

// When the framed form fails to decode, input starting with '{' is read as legacy JSON, and any
// other first byte except 0 and 1 as legacy protobuf. Empty input, or input starting with 0 or 1,
// rethrows the decode error.
Claim Claim::from_bytes(std::string_view bytes) {
  Claim claim;
  try {
    const std::string_view message = claim.read_framing(bytes);
    parse_message(*claim.message_, message);
    return claim;
  } catch (const DecodeError&) {
    if (!bytes.empty() && bytes[0] == '{') return detail::read_legacy_json_claim(bytes);
    if (!bytes.empty() && bytes[0] != '\x00' && bytes[0] != '\x01') return detail::read_legacy_protobuf_claim(bytes);
    throw;
  }
}

std::string Claim::to_message_bytes() const { return serialize_message(*message_); }

// nullopt for a claim with no kind set.
std::optional<std::string> Claim::claim_type() const {
  const auto name = kind_name(message_->type_case());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool Claim::is_stream() const { return message_->type_case() == pb::Claim::kStream; }
bool Claim::is_channel() const { return message_->type_case() == pb::Claim::kChannel; }
bool Claim::is_collection() const { return message_->type_case() == pb::Claim::kCollection; }
bool Claim::is_repost() const { return message_->type_case() == pb::Claim::kRepost; }

// Each accessor throws ValueError for a claim of another kind and turns a claim with no kind into
// that kind.
Stream Claim::stream() { return Stream(*message_); }
Channel Claim::channel() { return Channel(*message_); }
Collection Claim::collection() { return Collection(*message_); }
Repost Claim::repost() { return Repost(*message_); }

json Claim::to_dict() const {
  // The wrappers only read here; the message is already of the kind they ask for.
  auto& message = const_cast<pb::Claim&>(*message_);
  switch (message_->type_case()) {
    case pb::Claim::kStream: return Stream(message).to_dict();
    case pb::Claim::kChannel: return Channel(message).to_dict();
    case pb::Claim::kCollection: return Collection(message).to_dict();
    case pb::Claim::kRepost: return Repost(message).to_dict();
    // A claim with no kind shows only the shared fields.
    default: return base_dict(*message_);
  }
}

}  // namespace vorn::schema
