#pragma once
// The stream descriptor: the sd blob's JSON, which lists a stream's blobs with their IVs and
// holds its key and names. Its bytes are hashed by every peer (the sd hash is what claims
// point to), so they are written exactly: Python's json.dumps form, keys sorted (or in the
// legacy order, for streams made that way), names as hex of their UTF-8 bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob.h"
#include "blob/blob_info.h"
#include "utils/async_fwd.h"

namespace vorn::stream {

using blob::BlobInfo;
using utils::Awaitable;

class StreamDescriptor {
 public:
  StreamDescriptor() = default;  // an empty descriptor (coroutine results need one)
  // The stream hash is computed from the other fields when not given.
  StreamDescriptor(std::filesystem::path blob_dir, std::string stream_name, std::string key,
                   std::string suggested_file_name, std::vector<BlobInfo> blobs,
                   std::optional<std::string> stream_hash = {}, std::optional<std::string> sd_hash = {});

  const std::filesystem::path& blob_dir() const noexcept { return blob_dir_; }
  const std::string& stream_name() const noexcept { return stream_name_; }
  const std::string& key() const noexcept { return key_; }
  const std::string& suggested_file_name() const noexcept { return suggested_file_name_; }
  const std::vector<BlobInfo>& blobs() const noexcept { return blobs_; }
  const std::string& stream_hash() const noexcept { return stream_hash_; }
  const std::optional<std::string>& sd_hash() const noexcept { return sd_hash_; }
  void set_sd_hash(std::string sd_hash) { sd_hash_ = std::move(sd_hash); }

  // The sd blob bytes: keys sorted (current form) or in the legacy order.
  std::string as_json() const;
  std::string old_sort_json() const;
  std::string calculate_sd_hash() const;
  std::string calculate_old_sort_sd_hash() const;
  std::string get_stream_hash() const;
  // Byte length of the current-form sd blob.
  std::uint64_t length() const { return as_json().size(); }

  // Plaintext size: exact for streams made here (every content blob but the last holds
  // 2097151 bytes); 0 for a stream without content blobs.
  std::uint64_t lower_bound_decrypted_length() const;
  std::uint64_t upper_bound_decrypted_length() const;

  static std::string calculate_stream_hash(std::string_view hex_stream_name, std::string_view key,
                                           std::string_view hex_suggested_file_name,
                                           const std::vector<BlobInfo>& blob_infos);

  // Parses and validates sd blob bytes (pure; any input). Throws InvalidStreamDescriptorError;
  // bytes that are not UTF-8 JSON throw with the message NOT_JSON_MESSAGE.
  static StreamDescriptor parse(std::filesystem::path blob_dir, std::string_view sd_bytes, std::string sd_hash);

  // Writes this descriptor's JSON into `sd_blob` (or a new blob file named by its hash) and
  // returns the blob once verified. A descriptor larger than a blob is refused.
  Awaitable<blob::BlobPtr> make_sd_blob(blob::BlobExecutors executors, blob::BlobPtr sd_blob = nullptr,
                                        bool old_sort = false, blob::BlobCompletedCallback completed_callback = {},
                                        std::optional<std::int64_t> added_on = {}, bool is_mine = false) const;

  static constexpr std::string_view NOT_JSON_MESSAGE = "Does not decode as valid JSON";

 private:
  std::filesystem::path blob_dir_;
  std::string stream_name_;
  std::string key_;
  std::string suggested_file_name_;
  std::vector<BlobInfo> blobs_;
  std::string stream_hash_;
  std::optional<std::string> sd_hash_;
};

// An endless source of 16-byte IVs from the system's cryptographic generator.
using IvGenerator = std::function<blob::Bytes()>;
IvGenerator random_iv_generator();

struct CreateStreamOptions {
  std::optional<blob::Bytes> key;  // 16 random bytes when absent
  IvGenerator iv_generator;        // random_iv_generator() when empty
  bool old_sort = false;
  blob::BlobCompletedCallback blob_completed_callback;
};

// Encrypts a file into blob files and writes its sd blob; returns the descriptor with its sd
// hash. Holds at most one chunk of the file in memory. IOError when the blob folder is
// missing or the file cannot be read; InvalidStreamDescriptorError when the file is too large
// for its descriptor to fit in one blob.
Awaitable<StreamDescriptor> create_stream(blob::BlobExecutors executors, std::filesystem::path blob_dir,
                                          std::filesystem::path file_path, CreateStreamOptions options = {});

// Parses a stored sd blob. Throws InvalidStreamDescriptorError; bytes that are not JSON also
// delete the blob, so that it can be fetched again.
Awaitable<StreamDescriptor> from_stream_descriptor_blob(blob::BlobExecutors executors, std::filesystem::path blob_dir,
                                                        blob::BlobPtr sd_blob);

// Rebuilds a missing sd blob from the database's records into `sd_blob`, in whichever key
// order reproduces its hash; nullopt when neither does.
Awaitable<std::optional<StreamDescriptor>> recover(blob::BlobExecutors executors, std::filesystem::path blob_dir,
                                                   blob::BlobPtr sd_blob, std::string stream_hash,
                                                   std::string stream_name, std::string suggested_file_name,
                                                   std::string key, std::vector<BlobInfo> blobs);

}  // namespace vorn::stream
