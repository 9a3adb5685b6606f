/*
 * Builds, serialises, hashes, parses and stores stream descriptors, the JSON blobs that list a
 * stream's encrypted blobs. create_stream reads a local file through SourceFile, checks that the
 * descriptor will fit in one blob, has a ChunkEncryptor turn each chunk into a blob file, appends
 * a zero-length terminator entry and writes the sd blob through make_sd_blob. parse and
 * from_stream_descriptor_blob go the other way: they reject any malformed field with
 * InvalidStreamDescriptorError and check the stored stream hash against one recomputed from the
 * fields. recover regenerates sd blob bytes from stored fields, choosing the key order whose hash
 * matches the blob's name.
 */
#include "stream/descriptor/stream_descriptor.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "blob/chunk_encryptor.h"
#include "error/errors.h"
#include "stream/descriptor/file_name.h"
#include "utils/compact_json.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/random.h"
#include "utils/run_blocking.h"

namespace vorn::stream {

namespace fs = std::filesystem;
using blob::Bytes;
using nlohmann::ordered_json;

namespace {

// Plaintext bytes per content blob: one less than a blob, so that padding fills it exactly.
constexpr std::uint64_t CHUNK_SIZE = blob::MAX_BLOB_SIZE - 1;
// Upper bound for a parsed blob_num, 2^30; parse also requires each blob_num to equal its list
// position.
constexpr std::int64_t MAX_BLOB_NUM = 1 << 30;

// Wall-clock seconds, stamped as added_on on every blob created or parsed in one call, so they all
// share one value.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string hex_text(std::string_view text) { return utils::hex_encode(text); }

// Every validation failure in this file goes through here, so callers see a single exception type.
[[noreturn]] void invalid(const std::string& message) { throw error::InvalidStreamDescriptorError(message); }

// Accepts the empty string; callers check lengths themselves before or alongside this.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Decodes each multi-byte sequence into its code point so overlong and out-of-range forms can be
// told apart by value.
bool is_utf8(std::string_view text) {
  // Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n more bytes after it, so at least n + 1 must remain; a sequence cut off
    // by the end fails here.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Each length has a smallest code point it may encode: "\xC3\xA9" gives 0xE9 and passes, while
    // "\xC0\x80" gives 0, below 0x80, and is rejected as overlong.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// Names travel as hex of their UTF-8 bytes.
std::string decode_hex_name(const std::string& hex, const char* field) {
  // Odd-length or non-hex text is refused before hex_decode sees it.
  if (hex.size() % 2 != 0 || !is_hex(hex)) invalid(std::string(field) + " is not hex-encoded UTF-8");
  const auto bytes = utils::hex_decode(hex);
  std::string text(bytes.begin(), bytes.end());
  if (!is_utf8(text)) invalid(std::string(field) + " is not hex-encoded UTF-8");
  return text;
}

// Returns a reference into `object`, so the result is valid only while the parsed JSON lives.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) invalid(where + " is missing \"" + key + "\"");
  return *found;
}

const std::string& string_member(const nlohmann::json& object, const char* key, const std::string& where) {
  const auto& value = member(object, key, where);
  if (!value.is_string()) invalid(where + " has a \"" + key + "\" that is not a string");
  return value.get_ref<const std::string&>();
}

// A real integer (not a boolean, not a float, not beyond 64 bits) within [0, max].
std::int64_t integer_member(const nlohmann::json& object, const char* key, std::int64_t max, const std::string& where) {
  const auto& value = member(object, key, where);
  bool ok = false;
  std::int64_t n = 0;
  // nlohmann stores non-negative integers as unsigned, and is_number_integer is also true for
  // those, so the unsigned check must come first; values above INT64_MAX land here and fail the
  // max test before the narrowing cast is relied on.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    ok = u <= static_cast<std::uint64_t>(max);
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
    ok = n >= 0 && n <= max;
  }
  // Floats, booleans, strings and negatives leave ok false and fall through to this error.
  if (!ok) invalid(where + " has a \"" + key + "\" that is not an integer from 0 to " + std::to_string(max));
  return n;
}

// ordered_json keeps insertion order, so inserting keys alphabetically yields the sorted-key form;
// the terminator has no blob_hash key at all.
ordered_json blob_entry_current(const BlobInfo& info) {
  ordered_json entry = ordered_json::object();
  if (info.blob_hash) entry["blob_hash"] = *info.blob_hash;
  entry["blob_num"] = info.blob_num;
  entry["iv"] = info.iv;
  entry["length"] = info.length;
  return entry;
}

// The legacy key order is set purely by insertion order here; changing it changes the legacy sd
// hash.
ordered_json blob_entry_legacy(const BlobInfo& info) {
  ordered_json entry = ordered_json::object();
  entry["length"] = info.length;
  entry["blob_num"] = info.blob_num;
  if (info.blob_hash) entry["blob_hash"] = *info.blob_hash;
  entry["iv"] = info.iv;
  return entry;
}

std::string sha384_hex(std::string_view bytes) { return utils::hex_encode(utils::sha384(bytes)); }

}  // namespace

StreamDescriptor::StreamDescriptor(fs::path blob_dir, std::string stream_name, std::string key,
                                   std::string suggested_file_name, std::vector<BlobInfo> blobs,
                                   std::optional<std::string> stream_hash, std::optional<std::string> sd_hash)
    : blob_dir_(std::move(blob_dir)),
      stream_name_(std::move(stream_name)),
      key_(std::move(key)),
      suggested_file_name_(std::move(suggested_file_name)),
      blobs_(std::move(blobs)),
      sd_hash_(std::move(sd_hash)) {
  // Assigned in the body because get_stream_hash reads stream_name_, key_, suggested_file_name_
  // and blobs_, which are set only once the initialiser list has run. A given stream hash is
  // stored as is and not checked here.
  stream_hash_ = stream_hash ? std::move(*stream_hash) : get_stream_hash();
}

std::string StreamDescriptor::as_json() const {
  ordered_json blobs = ordered_json::array();
  // Top-level keys below are also inserted in alphabetical order, so the output matches the sorted
  // form byte for byte.
  for (const auto& info : blobs_) blobs.push_back(blob_entry_current(info));
  ordered_json sd = ordered_json::object();
  sd["blobs"] = std::move(blobs);
  sd["key"] = key_;
  sd["stream_hash"] = stream_hash_;
  sd["stream_name"] = hex_text(stream_name_);
  sd["stream_type"] = "vornfile";
  sd["suggested_file_name"] = hex_text(suggested_file_name_);
  return utils::compact_json(sd, false);
}

std::string StreamDescriptor::old_sort_json() const {
  ordered_json blobs = ordered_json::array();
  for (const auto& info : blobs_) {
    blobs.push_back(blob_entry_legacy(info));
    // Entries after the first hashless one are left out of the legacy JSON.
    if (!info.blob_hash) break;  // the legacy list ends at the terminator
  }
  ordered_json sd = ordered_json::object();
  sd["stream_name"] = hex_text(stream_name_);
  sd["blobs"] = std::move(blobs);
  sd["stream_type"] = "vornfile";
  sd["key"] = key_;
  sd["suggested_file_name"] = hex_text(suggested_file_name_);
  sd["stream_hash"] = stream_hash_;
  return utils::compact_json(sd, false);
}

// The sd hash is the hex SHA-384 of the exact bytes written to the sd blob, so any change in
// formatting changes it.
std::string StreamDescriptor::calculate_sd_hash() const { return sha384_hex(as_json()); }
std::string StreamDescriptor::calculate_old_sort_sd_hash() const { return sha384_hex(old_sort_json()); }

std::string StreamDescriptor::get_stream_hash() const {
  // Names are hashed in their hex form, as they appear in the JSON.
  return calculate_stream_hash(hex_text(stream_name_), key_, hex_text(suggested_file_name_), blobs_);
}

std::string StreamDescriptor::calculate_stream_hash(std::string_view hex_stream_name, std::string_view key,
                                                    std::string_view hex_suggested_file_name,
                                                    const std::vector<BlobInfo>& blob_infos) {
  utils::Sha384Hasher blobs_hasher;
  for (const auto& info : blob_infos) {
    utils::Sha384Hasher entry;
    // The blob hash is included only for entries that have one and a nonzero length, so the
    // terminator contributes only its number, IV and length "0".
    if (info.length != 0 && info.blob_hash) entry.update(*info.blob_hash);
    entry.update(std::to_string(info.blob_num)).update(info.iv).update(std::to_string(info.length));
    const auto digest = entry.digest();
    // Each entry's raw 48-byte digest, not its hex, is fed into the running hash of the list.
    blobs_hasher.update(std::span<const std::uint8_t>(digest));
  }
  const auto blobs_digest = blobs_hasher.digest();
  utils::Sha384Hasher hasher;
  hasher.update(hex_stream_name).update(key).update(hex_suggested_file_name);
  // The final hash covers the hex names, the key text and the digest of the blob list, in that
  // order.
  hasher.update(std::span<const std::uint8_t>(blobs_digest));
  return hasher.hexdigest();
}

std::uint64_t StreamDescriptor::lower_bound_decrypted_length() const {
  // Below two entries there is at most a terminator, hence no content.
  if (blobs_.size() < 2) return 0;
  std::uint64_t total = 0;
  // Every content blob but the last contributes its encrypted length minus one; the last content
  // blob, at index size - 2, is handled below and the terminator is skipped.
  for (std::size_t i = 0; i + 2 < blobs_.size(); ++i) total += static_cast<std::uint64_t>(blobs_[i].length) - 1;
  const auto last = static_cast<std::uint64_t>(blobs_[blobs_.size() - 2].length);
  // The last content blob may lose up to a full block to padding, so the lower bound subtracts 16
  // bytes; e.g. lengths [L0, L1, 0] give (L0 - 1) + (L1 - 16), and the upper bound adds those 16
  // back.
  return total + (last >= blob::AES_BLOCK_SIZE ? last - blob::AES_BLOCK_SIZE : 0);
}

std::uint64_t StreamDescriptor::upper_bound_decrypted_length() const {
  return blobs_.size() < 2 ? 0 : lower_bound_decrypted_length() + blob::AES_BLOCK_SIZE;
}

StreamDescriptor StreamDescriptor::parse(fs::path blob_dir, std::string_view sd_bytes, std::string sd_hash) {
  nlohmann::json sd;
  // A byte-order mark is not JSON text (the parser would skip it silently).
  if (sd_bytes.starts_with("\xEF\xBB\xBF")) invalid(std::string(NOT_JSON_MESSAGE));
  try {
    // Any parse failure, including invalid UTF-8 inside strings, becomes the NOT_JSON_MESSAGE
    // error that from_stream_descriptor_blob looks for.
    sd = nlohmann::json::parse(sd_bytes);
  } catch (const nlohmann::json::exception&) {
    invalid(std::string(NOT_JSON_MESSAGE));
  }
  if (!sd.is_object()) invalid("Stream descriptor is not a JSON object");
  const std::string top = "Stream descriptor";
  const auto& blob_list = member(sd, "blobs", top);
  if (!blob_list.is_array()) invalid("Stream descriptor has a \"blobs\" that is not a list");
  // An empty list is refused here, so blobs.back() below always exists.
  if (blob_list.empty()) invalid("Stream descriptor lists no blobs");

  std::vector<BlobInfo> blobs;
  blobs.reserve(blob_list.size());
  const auto added_on = now_seconds();
  for (std::size_t i = 0; i < blob_list.size(); ++i) {
    const auto& entry = blob_list[i];
    const std::string where = "Blob entry " + std::to_string(i);
    if (!entry.is_object()) invalid(where + " is not a JSON object");
    BlobInfo info;
    // Length is capped at one blob's size; blob_num at MAX_BLOB_NUM.
    info.length = integer_member(entry, "length", static_cast<std::int64_t>(blob::MAX_BLOB_SIZE), where);
    info.blob_num = integer_member(entry, "blob_num", MAX_BLOB_NUM, where);
    info.iv = string_member(entry, "iv", where);
    // An IV is 32 hex characters, one AES block.
    if (info.iv.size() != 2 * blob::AES_BLOCK_SIZE || !is_hex(info.iv)) invalid(where + " has an invalid iv");
    if (entry.contains("blob_hash")) {
      const auto& hash = string_member(entry, "blob_hash", where);
      if (!blob::is_valid_blobhash(hash)) invalid(where + " has an invalid blob hash");
      info.blob_hash = hash;
    }
    info.added_on = added_on;
    info.is_mine = false;
    blobs.push_back(std::move(info));
  }

  // The checks after the per-entry loop run in a fixed order, so a descriptor with several faults
  // always reports the first of these.
  if (blobs.back().length != 0) invalid("Does not end with a zero-length blob.");
  for (std::size_t i = 0; i + 1 < blobs.size(); ++i) {
    if (blobs[i].length == 0) invalid("Contains zero-length data blob");
  }
  if (blobs.back().blob_hash) invalid("Stream terminator blob should not have a hash");
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (blobs[i].blob_num != static_cast<std::int64_t>(i)) invalid("Stream contains out of order or skipped blobs");
  }
  for (std::size_t i = 0; i + 1 < blobs.size(); ++i) {
    if (!blobs[i].blob_hash) invalid("Blob entry " + std::to_string(i) + " is missing \"blob_hash\"");
  }

  const auto& key = string_member(sd, "key", top);
  // 32, 48 or 64 hex characters, i.e. a 16, 24 or 32 byte key.
  if ((key.size() != 32 && key.size() != 48 && key.size() != 64) || !is_hex(key))
    invalid("Stream descriptor has an invalid key");
  const auto stream_name = decode_hex_name(string_member(sd, "stream_name", top), "stream_name");
  const auto suggested_file_name = decode_hex_name(string_member(sd, "suggested_file_name", top), "suggested_file_name");
  const auto& stream_hash = string_member(sd, "stream_hash", top);

  // The stored stream hash is handed to the constructor so it is kept as is; the recomputation
  // below is what validates it.
  StreamDescriptor descriptor(std::move(blob_dir), stream_name, key, suggested_file_name, std::move(blobs), stream_hash,
                              std::move(sd_hash));
  if (descriptor.get_stream_hash() != stream_hash) invalid("Stream hash does not match stream metadata");
  return descriptor;
}

Awaitable<blob::BlobPtr> StreamDescriptor::make_sd_blob(blob::BlobExecutors executors, blob::BlobPtr sd_blob,
                                                        bool old_sort, blob::BlobCompletedCallback completed_callback,
                                                        std::optional<std::int64_t> added_on, bool is_mine) const {
  const auto json = old_sort ? old_sort_json() : as_json();
  // A descriptor larger than one blob could never be stored, so it is refused before any blob is
  // touched.
  if (json.size() > blob::MAX_BLOB_SIZE) {
    invalid("Stream descriptor would be " + std::to_string(json.size()) + " bytes, more than a blob holds (" +
            std::to_string(blob::MAX_BLOB_SIZE) + ")");
  }
  const auto sd_hash = sha384_hex(json);
  // A given blob keeps its own name and only receives the length; otherwise a new blob file is
  // named by the hash of these bytes.
  if (sd_blob) {
    sd_blob->set_length(static_cast<std::int64_t>(json.size()));
  } else {
    sd_blob = blob::BlobFile::create(executors, sd_hash, blob_dir_, static_cast<std::int64_t>(json.size()),
                                     std::move(completed_callback), added_on, is_mine);
  }
  // An already verified blob holds these bytes, so nothing is written and the wait below returns
  // at once.
  if (!sd_blob->get_is_verified()) {
    auto writer = sd_blob->get_blob_writer();
    writer->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // A given blob of another name refuses the bytes: say so instead of waiting forever.
    if (auto error = writer->finished().exception()) std::rethrow_exception(error);
  }
  // Completes only once the blob's contents hash to its name.
  co_await sd_blob->wait_verified();
  sd_blob->close();
  co_return sd_blob;
}

IvGenerator random_iv_generator() {
  return [] { return utils::random_bytes(blob::AES_BLOCK_SIZE); };
}

namespace {

// An open file whose descriptor the workers read with pread.
struct SourceFile {
  // O_CLOEXEC keeps the descriptor out of any child process.
  explicit SourceFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw error::IOError("cannot read '" + path.string() + "': " + std::strerror(errno));
    struct stat info {};
    // The destructor does not run when the constructor throws, so the descriptor is closed here by
    // hand; directories and devices are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      throw error::IOError("cannot read '" + path.string() + "': not a regular file");
    }
    size = static_cast<std::uint64_t>(info.st_size);
  }
  ~SourceFile() { ::close(fd); }
  // Copying would close one descriptor twice, so instances are shared through shared_ptr instead.
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Reads at any offset; shares the file, so it stays open while any reader lives.
  static blob::PlaintextSource reader(std::shared_ptr<const SourceFile> file, const fs::path& path) {
    return [file, path](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
      while (size > 0) {
        // pread leaves the file offset untouched, so several readers can share the one descriptor;
        // the loop resumes after short reads and EINTR.
        const ssize_t n = ::pread(file->fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw error::IOError("cannot read '" + path.string() + "': " + std::strerror(errno));
        // A zero return means the file ended before the requested bytes, i.e. it is now shorter
        // than when its size was taken.
        if (n == 0) throw error::IOError("cannot read '" + path.string() + "': the file shrank while being read");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
      }
    };
  }

  int fd;
  std::uint64_t size = 0;
};

// The sd blob's size is known before any encryption: every hash and IV has a fixed width.
std::uint64_t predicted_sd_length(std::uint64_t file_size, const std::string& stream_name,
                                  const std::string& suggested_file_name, std::size_t key_size) {
  std::vector<BlobInfo> blobs;
  // Chunk count rounded up: a file of 2 * CHUNK_SIZE + 1 bytes gives 3 chunks, the last holding 1
  // byte; an empty file gives none, leaving only the terminator.
  const std::uint64_t chunks = (file_size + CHUNK_SIZE - 1) / CHUNK_SIZE;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const auto plaintext = std::min(CHUNK_SIZE, file_size - i * CHUNK_SIZE);
    // Zero-filled placeholders of the real widths stand for hashes and IVs, with encrypted lengths
    // computed from each chunk's plaintext size, so the JSON length comes out right without
    // encrypting anything.
    blobs.push_back(BlobInfo{std::string(blob::BLOBHASH_LENGTH, '0'), static_cast<std::int64_t>(i),
                             static_cast<std::int64_t>(blob::encrypted_size(plaintext)),
                             std::string(2 * blob::AES_BLOCK_SIZE, '0'), 0, true});
  }
  blobs.push_back(BlobInfo{std::nullopt, static_cast<std::int64_t>(chunks), 0, std::string(32, '0'), 0, true});
  // The stream hash is passed in so the sketch skips hashing; the key is twice key_size
  // characters, as its hex form will be.
  StreamDescriptor sketch({}, stream_name, std::string(2 * key_size, '0'), suggested_file_name, std::move(blobs),
                          std::string(blob::BLOBHASH_LENGTH, '0'));
  return sketch.length();
}

Bytes next_iv(const IvGenerator& generator) {
  auto iv = generator();
  // Guards IVs from a caller-supplied generator, which may return any length.
  if (iv.size() != blob::AES_BLOCK_SIZE) throw error::ValueError("an IV must be 16 bytes");
  return iv;
}

}  // namespace

Awaitable<StreamDescriptor> create_stream(blob::BlobExecutors executors, fs::path blob_dir, fs::path file_path,
                                          CreateStreamOptions options) {
  std::error_code ec;
  // Checked first so no file is opened or read when blobs could not be written.
  if (!fs::is_directory(blob_dir, ec))
    throw error::IOError("cannot create blob in directory: '" + blob_dir.string() + "'");
  const Bytes key = options.key ? *options.key : utils::random_bytes(16);
  const IvGenerator iv_generator = options.iv_generator ? options.iv_generator : random_iv_generator();
  // A zero IV of the right size is passed only so the key's length gets checked before any work.
  blob::check_key_and_iv(key, Bytes(blob::AES_BLOCK_SIZE));
  const auto added_on = now_seconds();
  const std::string stream_name = file_path.filename().string();
  const std::string suggested_file_name = sanitize_file_name(stream_name);

  auto source = std::make_shared<SourceFile>(file_path);
  // The descriptor size is checked before any encryption, so an oversized file leaves no blob
  // files behind.
  const auto predicted = predicted_sd_length(source->size, stream_name, suggested_file_name, key.size());
  if (predicted > blob::MAX_BLOB_SIZE) {
    invalid("File is too large for one stream: its descriptor would be " + std::to_string(predicted) +
            " bytes, more than a blob holds (" + std::to_string(blob::MAX_BLOB_SIZE) + ")");
  }

  // IVs are drawn in stream order, as the blobs are numbered.
  std::vector<blob::ChunkJob> jobs;
  for (std::uint64_t offset = 0; offset < source->size; offset += CHUNK_SIZE)
    jobs.push_back(blob::ChunkJob{offset, std::min(CHUNK_SIZE, source->size - offset), next_iv(iv_generator)});
  std::vector<std::string> ivs;
  for (const auto& job : jobs) ivs.push_back(utils::hex_encode(job.iv));
  // The encryptor reads the file through the shared reader, which keeps the file open for as long
  // as the encryptor needs it.
  auto encryptor = std::make_shared<blob::ChunkEncryptor>(blob_dir, key, std::move(jobs), SourceFile::reader(source, file_path));

  // Blobs are stored one after another, while the encryptor works on the next chunk.
  std::vector<BlobInfo> blobs;
  std::int64_t blob_num = 0;
  for (; blob_num < static_cast<std::int64_t>(ivs.size()); ++blob_num) {
    auto take_next = [encryptor] { return *encryptor->next(); };
    // Taking the next encrypted chunk may block, so it runs on the files executor rather than the
    // calling one.
    auto encrypted = co_await utils::run_blocking(executors.files, std::move(take_next));
    auto info = co_await blob::BlobFile::create_from_encrypted_file(executors, blob_dir, std::move(encrypted), blob_num,
                                                                    ivs[blob_num], added_on, true,
                                                                    options.blob_completed_callback);
    blobs.push_back(std::move(info));
  }
  // The terminator gets the next IV from the generator after all chunk IVs, a zero length and no
  // hash, as parse requires.
  blobs.push_back(BlobInfo{std::nullopt, blob_num, 0, utils::hex_encode(next_iv(iv_generator)), added_on, true});

  // No stream hash is passed, so the constructor computes it from these fields.
  StreamDescriptor descriptor(blob_dir, stream_name, utils::hex_encode(key), suggested_file_name, std::move(blobs));
  auto sd_blob = co_await descriptor.make_sd_blob(executors, nullptr, options.old_sort, options.blob_completed_callback,
                                                  added_on, true);
  // The sd hash is known only after the sd blob is written, so it is set afterwards.
  descriptor.set_sd_hash(sd_blob->blob_hash());
  co_return descriptor;
}

Awaitable<StreamDescriptor> from_stream_descriptor_blob(blob::BlobExecutors executors, fs::path blob_dir,
                                                        blob::BlobPtr sd_blob) {
  if (!sd_blob->is_readable()) invalid("unreadable/missing blob: " + sd_blob->blob_hash());
  auto bytes = co_await sd_blob->read_bytes();
  // Captures copies of the path, bytes and hash, since the parse runs on another executor.
  auto parse_bytes = [blob_dir, bytes = std::move(bytes), sd_hash = sd_blob->blob_hash()] {
    return StreamDescriptor::parse(blob_dir, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   sd_hash);
  };
  bool undecodable = false;
  try {
    auto descriptor = co_await utils::run_blocking(executors.files, std::move(parse_bytes));
    co_return descriptor;
  } catch (const error::InvalidStreamDescriptorError& e) {
    // Only the not-JSON case is handled here; every other validation error propagates unchanged
    // and the blob is kept.
    if (std::string_view(e.what()) != StreamDescriptor::NOT_JSON_MESSAGE) throw;
    undecodable = true;
  }
  // Bytes that are not even JSON are dropped so that the blob can be fetched again.
  if (undecodable) sd_blob->delete_blob();
  invalid(std::string(StreamDescriptor::NOT_JSON_MESSAGE));
}

Awaitable<std::optional<StreamDescriptor>> recover(blob::BlobExecutors executors, fs::path blob_dir,
                                                   blob::BlobPtr sd_blob, std::string stream_hash,
                                                   std::string stream_name, std::string suggested_file_name,
                                                   std::string key, std::vector<BlobInfo> blobs) {
  // Built with the stored stream hash, which is not recomputed or checked here.
  StreamDescriptor descriptor(std::move(blob_dir), std::move(stream_name), std::move(key), std::move(suggested_file_name),
                              std::move(blobs), std::move(stream_hash), sd_blob->blob_hash());
  // The current sorted form is tried first, then the legacy order; only a form whose hash equals
  // the blob's name is written into it.
  if (descriptor.calculate_sd_hash() == sd_blob->blob_hash()) {
    co_await descriptor.make_sd_blob(executors, sd_blob, false);
  } else if (descriptor.calculate_old_sort_sd_hash() == sd_blob->blob_hash()) {
    co_await descriptor.make_sd_blob(executors, sd_blob, true);
  } else {
    co_return std::nullopt;
  }
  co_return descriptor;
}

}  // namespace vorn::stream
