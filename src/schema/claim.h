#pragma once
// Claims: the signable metadata of claim outputs, of one of four kinds (stream, channel,
// collection, repost), with the wrappers that edit each kind and the JSON form the API shows.
// Claims written by older software (legacy protobuf, legacy JSON) are read into the current
// model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "schema/attrs.h"
#include "schema/signable.h"

namespace pb {
class Channel;
class Stream;
}  // namespace pb

namespace vorn::schema {

class MediaMetadataReader;

// Fields and editing common to every kind. A view of a claim's message, which must outlive it.
class BaseClaim {
 public:
  virtual ~BaseClaim() = default;

  std::string title() const;
  void set_title(std::string_view title);
  std::string description() const;
  void set_description(std::string_view description);
  Source thumbnail();
  TagList tags();
  LanguageList languages();
  LocationList locations();
  std::vector<std::string> langtags() const;

  // Edits the claim from named API values (a JSON object):
  //  - a null value fails with error::InputValueIsNoneError naming the key;
  //  - "<object>_<field>" sets that field of an object field (thumbnail_url, source_name);
  //  - "clear_<list>" true empties a repeated field, "<list>" appends a text or a list of them;
  //  - any other key sets the field of that name, and error::ValueError for an unknown one.
  // A failure leaves the changes made so far.
  virtual void update(const nlohmann::json& values);

  // The claim in the protobuf JSON mapping (names as declared), the kind's own fields
  // merged into the top level, languages and locations in their text forms.
  virtual nlohmann::json to_dict() const;

 protected:
  explicit BaseClaim(pb::Claim& claim) : claim_(&claim) {}

  // Kinds add their own object fields, repeated fields and plain fields.
  virtual std::vector<std::string_view> object_fields() const { return {"thumbnail"}; }
  virtual Source object_field(std::string_view name);
  virtual std::vector<std::string_view> repeated_fields() const { return {"tags", "languages", "locations"}; }
  virtual void clear_repeated(std::string_view field);
  virtual void append_repeated(std::string_view field, const nlohmann::json& item);
  // False when the kind has no such field.
  virtual bool set_field(std::string_view key, const nlohmann::json& value);

  void check_no_nulls(const nlohmann::json& values) const;

  pb::Claim* claim_;
};

class Stream : public BaseClaim {
 public:
  // Makes the claim a stream if it is of no kind yet.
  explicit Stream(pb::Claim& claim);

  std::string author() const;
  void set_author(std::string_view author);
  std::string license() const;
  void set_license(std::string_view license);
  std::string license_url() const;
  void set_license_url(std::string_view license_url);
  std::int64_t release_time() const;
  void set_release_time(std::int64_t release_time);

  Fee fee();
  bool has_fee() const;
  Source source();
  bool has_source() const;
  // Media kinds; reading one does not set it, writing one replaces any other.
  Image image();
  Video video();
  Audio audio();
  // The media kind set: "image", "video", "audio", "software", or nullopt.
  std::optional<std::string> stream_type() const;

  // The same as update(nullopt, nullopt, nullopt, nullopt, values).
  void update(const nlohmann::json& values) override;
  // Edits the stream from API values, with its file and media dimensions: fee_* and
  // clear_fee, sd_hash or bt_infohash, file_name, file_hash, file_size, then the stream
  // type from the file (or the source name, or its media type) and the matching media kind.
  // Dimensions not given are read from the file by the reader (none without one).
  void update(const std::optional<std::filesystem::path>& file_path, std::optional<std::uint32_t> height,
              std::optional<std::uint32_t> width, std::optional<std::uint32_t> duration,
              const nlohmann::json& values, const MediaMetadataReader* metadata_reader = nullptr);

  nlohmann::json to_dict() const override;

 protected:
  std::vector<std::string_view> object_fields() const override { return {"thumbnail", "source"}; }
  Source object_field(std::string_view name) override;
  bool set_field(std::string_view key, const nlohmann::json& value) override;

 private:
  pb::Stream* stream_;
};

class Channel : public BaseClaim {
 public:
  explicit Channel(pb::Claim& claim);

  // Hex of the 33-byte compressed key (see public_key_bytes).
  std::string public_key() const;
  void set_public_key(std::string_view hex);
  // The stored key in compressed form: 33 bytes as stored, older DER keys converted.
  // Throws error::ValueError when the stored key is neither, or a DER key not on secp256k1.
  std::vector<std::uint8_t> public_key_bytes() const;
  void set_public_key_bytes(std::span<const std::uint8_t> key);
  std::string email() const;
  void set_email(std::string_view email);
  std::string website_url() const;
  void set_website_url(std::string_view url);
  Source cover();
  ClaimList featured();

  nlohmann::json to_dict() const override;

 protected:
  std::vector<std::string_view> object_fields() const override { return {"thumbnail", "cover"}; }
  Source object_field(std::string_view name) override;
  std::vector<std::string_view> repeated_fields() const override {
    return {"tags", "languages", "locations", "featured"};
  }
  void clear_repeated(std::string_view field) override;
  void append_repeated(std::string_view field, const nlohmann::json& item) override;
  bool set_field(std::string_view key, const nlohmann::json& value) override;

 private:
  pb::Channel* channel_;
};

class Repost : public BaseClaim {
 public:
  explicit Repost(pb::Claim& claim);
  ClaimReference reference();
  nlohmann::json to_dict() const override;
};

class Collection : public BaseClaim {
 public:
  explicit Collection(pb::Claim& claim);
  ClaimList claims();
  nlohmann::json to_dict() const override;

 protected:
  std::vector<std::string_view> repeated_fields() const override {
    return {"tags", "languages", "locations", "claims"};
  }
  void clear_repeated(std::string_view field) override;
  void append_repeated(std::string_view field, const nlohmann::json& item) override;
};

class Claim : public Signable {
 public:
  static constexpr std::string_view STREAM = "stream";
  static constexpr std::string_view CHANNEL = "channel";
  static constexpr std::string_view COLLECTION = "collection";
  static constexpr std::string_view REPOST = "repost";

  Claim();
  explicit Claim(const pb::Claim& message);
  Claim(const Claim& other);
  Claim& operator=(const Claim& other);
  // A moved-from claim may only be assigned to or destroyed.
  Claim(Claim&&) noexcept;
  Claim& operator=(Claim&&) noexcept;
  ~Claim() override;

  // The framed form, else a legacy claim: JSON (version 0) when it starts with "{",
  // protobuf (version 1) when the first byte is neither 0x00 nor 0x01. Throws DecodeError.
  static Claim from_bytes(std::string_view bytes);

  pb::Claim& message() { return *message_; }
  const pb::Claim& message() const { return *message_; }
  std::string to_message_bytes() const override;

  // "stream", "channel", "collection", "repost", or nullopt for a claim of no kind yet.
  std::optional<std::string> claim_type() const;
  bool is_stream() const;
  bool is_channel() const;
  bool is_collection() const;
  bool is_repost() const;

  // A claim of no kind becomes the asked kind; another kind fails with
  // error::ValueError("Claim is not a <kind>.").
  Stream stream();
  Channel channel();
  Collection collection();
  Repost repost();

  // The kind's to_dict(); the bare message's JSON for a claim of no kind.
  nlohmann::json to_dict() const;

 private:
  std::unique_ptr<pb::Claim> message_;
};

}  // namespace vorn::schema
