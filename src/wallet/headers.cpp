#include "wallet/headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/run_blocking.h"

namespace vorn::wallet {

namespace {

// One checkpointed chunk as bytes: CHUNK_HEADERS whole records. It is the span find_missing hashes
// and the most inflate_chunk lets a chunk produce.
constexpr std::size_t kChunkBytes = static_cast<std::size_t>(CHUNK_HEADERS) * HEADER_SIZE;
// A chunk deflates to about 112 KB; anything far beyond is not a chunk.
constexpr std::size_t kMaxChunkBase64 = 1 << 20;
// About 9.5 million headers: decades of blocks. A larger file is not ours.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// A function-local static, so the logger is made once, on first use, and then shared.
const auto& logger() {
  static const auto instance = log::get("vorn.wallet.headers");
  return instance;
}

// Header hashing runs for every record at open and for every header connected: keep one
// EVP context per algorithm and thread instead of allocating one per digest.
class Digests {
 public:
  // One context per slot, in the order md() fetches algorithms: 0 SHA-256, 1 SHA-512, 2
  // RIPEMD-160. A failed allocation throws RuntimeError.
  Digests() {
    for (auto*& ctx : contexts_) {
      ctx = EVP_MD_CTX_new();
      if (!ctx) throw error::RuntimeError("OpenSSL digest failure: EVP_MD_CTX_new");
    }
  }
  ~Digests() {
    for (auto* ctx : contexts_) EVP_MD_CTX_free(ctx);
  }
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;

  // thread_local, so each thread, including worker-pool threads running load, gets its own
  // contexts and no EVP_MD_CTX is ever shared. A thread builds its contexts on the first digest it
  // asks for.
  static Digests& local() {
    thread_local Digests digests;
    return digests;
  }

  void sha256(const void* data, std::size_t size, std::uint8_t* out) { run(0, data, size, out); }
  void sha512(const void* data, std::size_t size, std::uint8_t* out) { run(1, data, size, out); }
  void ripemd160(const void* data, std::size_t size, std::uint8_t* out) { run(2, data, size, out); }

  // The hash of the hash, 32 bytes out. Records and whole chunks are hashed this way throughout.
  void double_sha256(const void* data, std::size_t size, std::uint8_t* out) {
    std::uint8_t first[32];
    sha256(data, size, first);
    sha256(first, sizeof first, out);
  }

 private:
  // Each algorithm is fetched once per process, on the first call. A failed fetch stays null, so
  // every later request for that slot throws instead of digesting.
  static const EVP_MD* md(int which) {
    static const EVP_MD* const mds[3] = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                         EVP_MD_fetch(nullptr, "SHA512", nullptr),
                                         EVP_MD_fetch(nullptr, "RIPEMD160", nullptr)};
    if (!mds[which]) throw error::RuntimeError("digest algorithm unavailable");
    return mds[which];
  }

  // The cached context is re-initialised for every digest, so no state carries over between calls.
  // Any failing OpenSSL step throws RuntimeError. out must have room for the algorithm's full
  // length: 32, 64 or 20 bytes.
  void run(int which, const void* data, std::size_t size, std::uint8_t* out) {
    EVP_MD_CTX* ctx = contexts_[which];
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(ctx, md(which), nullptr) != 1 || EVP_DigestUpdate(ctx, data, size) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &length) != 1)
      throw error::RuntimeError("OpenSSL digest failure");
  }

  // Indexed by the same which as md(); nulls until the constructor fills them.
  EVP_MD_CTX* contexts_[3] = {};
};

// The record hash in internal byte order. Compare it byte for byte with prev-hash fields, or pass
// it through display_hex to compare it with hex from the network table.
utils::Sha256Digest hash_record(const std::uint8_t* record) {
  utils::Sha256Digest out;
  Digests::local().double_sha256(record, HEADER_SIZE, out.data());
  return out;
}

// Internal-order bytes shown as the chain shows them: reversed.
std::string display_hex(std::span<const std::uint8_t> bytes) {
  // For example, internal bytes 01 02 … 20 show as hex that starts with "20" and ends with "01".
  std::vector<std::uint8_t> reversed(bytes.rbegin(), bytes.rend());
  return utils::hex_encode(reversed);
}

// The inverse of display_hex: 64 hex digits decode to 32 bytes, written reversed into out. A hash
// shown by deserialize therefore comes back unchanged through serialize. Any length other than 64
// is refused before decoding.
void write_display_hash(std::string_view hex, std::uint8_t* out) {
  if (hex.size() != 64) throw error::ValueError("header hash must be 64 hex digits");
  const auto bytes = utils::hex_decode(hex);
  std::reverse_copy(bytes.begin(), bytes.end(), out);
}

// Little-endian: the bytes 01 02 00 00 read as 0x0201 = 513.
std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Little-endian, the inverse of read_u32: 513 is written as 01 02 00 00.
void write_u32(std::uint32_t value, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Field offsets of a record.
constexpr std::size_t kPrev = 4, kMerkle = 36, kClaimTrie = 68, kTimestamp = 100, kBits = 104, kNonce = 108;

// The 32-byte internal-order hash of the record's parent. It must equal hash_record of the record
// stored before it.
const std::uint8_t* prev_hash_of(const std::uint8_t* record) { return record + kPrev; }

// Zero records are the holes that ensure_size pads in. has_header treats such a record above the
// checkpoints as absent.
bool is_zero_record(const std::uint8_t* record) {
  return std::all_of(record, record + HEADER_SIZE, [](std::uint8_t b) { return b == 0; });
}

// Double SHA-256 over any span of records, returned as display hex, the form checkpoint values are
// compared in.
std::string chunk_hash_of(std::span<const std::uint8_t> bytes) {
  utils::Sha256Digest out;
  Digests::local().double_sha256(bytes.data(), bytes.size(), out.data());
  return display_hex(out);
}

// Strict standard base64 with padding: what a wallet server sends, nothing more.
std::vector<std::uint8_t> decode_chunk_base64(std::string_view text) {
  // Turns the base64 helper's ValueError into one that names the header chunk. Other exception
  // types pass through unchanged.
  try {
    return utils::base64_decode(text);
  } catch (const error::ValueError&) {
    throw error::ValueError("invalid base64 in header chunk");
  }
}

// Raw deflate (no zlib header) to at most one chunk of whole records; anything that would
// inflate further, stops short, or trails the stream is refused.
std::vector<std::uint8_t> inflate_chunk(std::string_view base64) {
  // The size cap comes before decoding, so an oversized answer costs no decode or inflate work.
  if (base64.size() > kMaxChunkBase64) throw error::ValueError("header chunk too large");
  const auto compressed = decode_chunk_base64(base64);
  // One byte beyond a full chunk. A stream holding more than kChunkBytes fills that byte, produced
  // then exceeds kChunkBytes and the chunk is refused, instead of the stream stopping silently at
  // exactly one chunk.
  std::vector<std::uint8_t> out(kChunkBytes + 1);
  z_stream stream{};
  // Negative window bits select raw deflate with a 32 KB window: no zlib header and no checksum.
  if (inflateInit2(&stream, -15) != Z_OK) throw error::RuntimeError("zlib initialisation failed");
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in a single call with the whole output buffer given, so a valid chunk ends with
  // Z_STREAM_END.
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  const uInt left = stream.avail_in;
  // The stream is ended before any check can throw, so the zlib state is freed on every path.
  inflateEnd(&stream);
  if (produced > kChunkBytes) throw error::ValueError("header chunk inflates beyond " + std::to_string(kChunkBytes) + " bytes");
  // A truncated stream (no end marker) and input left over after the end marker are both refused.
  if (status != Z_STREAM_END || left != 0) throw error::ValueError("invalid compressed header chunk");
  // A partial record would shift every later height; for example, 3 whole records plus 5 bytes is
  // refused. Fewer than CHUNK_HEADERS whole records pass here and are left to the caller's checks.
  if (produced % HEADER_SIZE != 0) throw error::ValueError("header chunk is not a whole number of headers");
  out.resize(produced);
  return out;
}

// --- the buffer alone: what open() runs on a worker ---

// Links of `count` records at `records`, then from the last of them to `next` (one record).
bool chunk_links(const std::uint8_t* records, int count, const std::uint8_t* next) {
  // Needs count of at least 1 and next pointing at a readable record. Each record's prev field
  // must equal the hash of the record before it, and the final check ties the last record to next,
  // the first record of the chunk above.
  auto previous = hash_record(records);
  for (int i = 1; i < count; ++i) {
    const std::uint8_t* r = records + static_cast<std::size_t>(i) * HEADER_SIZE;
    if (std::memcmp(prev_hash_of(r), previous.data(), 32) != 0) return false;
    previous = hash_record(r);
  }
  return std::memcmp(prev_hash_of(next), previous.data(), 32) == 0;
}

// With no genesis hash configured, any first record passes.
bool genesis_matches(const HeaderNetwork& network, const std::uint8_t* record) {
  return !network.genesis_hash || display_hex(hash_record(record)) == *network.genesis_hash;
}

// Walks the records from start_height and truncates at the first bad one. Height 0 is checked
// against the genesis hash, and each height above first must link to the one before it; the record
// at first itself is only hashed. A failure at h keeps h-1 records: bad at 5 keeps heights 0–3,
// and bad at 0 empties the buffer.
void repair_buffer(std::vector<std::uint8_t>& buffer, const HeaderNetwork& network, int start_height) {
  const int count = static_cast<int>(buffer.size() / HEADER_SIZE);
  utils::Sha256Digest previous{};
  // previous is read only for h > first, after the loop has set it from the record at first.
  const int first = std::max(start_height, 0);
  for (int h = first; h < count; ++h) {
    const std::uint8_t* r = buffer.data() + static_cast<std::size_t>(h) * HEADER_SIZE;
    const auto hash = hash_record(r);
    bool ok = true;
    if (h == 0)
      ok = !network.genesis_hash || display_hex(hash) == *network.genesis_hash;
    else if (h > first)
      ok = std::memcmp(prev_hash_of(r), previous.data(), 32) == 0;
    if (!ok) {
      VLOG_WARNING(logger(), "Header file corrupted at height {}, truncating it.", h - 1);
      buffer.resize(static_cast<std::size_t>(std::max(h - 1, 0)) * HEADER_SIZE);
      return;
    }
    previous = hash;
  }
}

void ensure_size(std::vector<std::uint8_t>& buffer, const HeaderNetwork& network) {
  const int count = static_cast<int>(buffer.size() / HEADER_SIZE);
  // Nothing is padded when there are no checkpoints or when the stored records already reach the
  // highest checkpoint height. Otherwise the buffer is grown with zero records to
  // checkpointed_count.
  if (network.checkpoints.empty() || count - 1 >= network.highest_checkpoint()) return;
  // Zero records up to the end of the highest checkpointed chunk: holes until fetched.
  buffer.resize(static_cast<std::size_t>(network.checkpointed_count()) * HEADER_SIZE, 0);
}

// Every chunk up to the highest checkpoint: verified by its checkpoint when the table has
// one, else by its links up to the verified chunk above it. Highest first, so the chunk
// above is always decided before the one below.
std::set<int> find_missing(const std::vector<std::uint8_t>& buffer, const HeaderNetwork& network) {
  // The result holds chunk start heights. A chunk the buffer does not cover in full is also
  // missing, for example in a short file that ensure_size did not pad.
  std::set<int> missing;
  const int count = static_cast<int>(buffer.size() / HEADER_SIZE);
  // Steps down from highest_checkpoint one CHUNK_HEADERS at a time, to the last start that is not
  // negative.
  for (int start = network.highest_checkpoint(); start >= 0; start -= CHUNK_HEADERS) {
    bool present = false;
    if (start + CHUNK_HEADERS <= count) {
      const std::uint8_t* records = buffer.data() + static_cast<std::size_t>(start) * HEADER_SIZE;
      const auto checkpoint = network.checkpoints.find(start);
      if (checkpoint != network.checkpoints.end()) {
        // A checkpointed chunk stands or falls on its own hash, whatever the chunks around it
        // hold.
        present = chunk_hash_of({records, kChunkBytes}) == checkpoint->second;
      } else if (!missing.contains(start + CHUNK_HEADERS)) {
        // Cheapest test first: an unfetched chunk fails at its last link.
        const std::uint8_t* last = records + kChunkBytes - HEADER_SIZE;
        const std::uint8_t* next = records + kChunkBytes;
        // Then comes the full link walk, plus the genesis check for the chunk at 0. The chunk
        // above has already been decided and is not missing, so the link to its first record ties
        // this chunk to verified data. When the chunk above is missing, no check runs and this
        // chunk is marked missing too.
        present = std::memcmp(prev_hash_of(next), hash_record(last).data(), 32) == 0 &&
                  chunk_links(records, CHUNK_HEADERS, next) && (start != 0 || genesis_matches(network, records));
      }
    }
    // fetch_chunk_locked and get_all_missing_headers work from these missing starts.
    if (!present) missing.insert(start);
  }
  return missing;
}

// A file that does not exist reads as empty, so a new store starts with no records and no error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return data;
    throw error::IOError("cannot open header file " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  // The size is taken once from fstat and capped at kMaxFileBytes; at most that many bytes are
  // read.
  if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
    ::close(fd);
    throw error::IOError("header file " + path + " is unreadable or too large");
  }
  data.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    // An interrupted read is retried. Any other error, or end of file, stops the loop and the data
    // is cut to what was actually read, so a file that shrank mid-read yields fewer bytes and load
    // handles any torn tail.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

// Wraps the atomic-write helper so that its system_error surfaces as IOError carrying the path.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& data) {
  try {
    utils::write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const std::system_error& e) {
    throw error::IOError("cannot write header file " + path + ": " + e.code().message());
  }
}

// The result of load, built on a worker and moved into the Headers members by open.
struct Loaded {
  std::vector<std::uint8_t> buffer;
  std::set<int> missing;
  bool changed = false;  // repaired or padded: the file no longer matches
};

// Reads the file (unless the path is the in-memory marker), then repairs, pads and finds missing
// chunks. A file of whole records is re-checked only from checkpointed_count on, since
// find_missing judges the checkpointed chunks; a torn file is re-checked from height 0.
Loaded load(const std::string& path, const HeaderNetwork& network) {
  Loaded loaded;
  if (path != Headers::kMemory) loaded.buffer = read_file(path);
  // The size before any change, the baseline that changed is measured against.
  const auto read = loaded.buffer.size();
  if (loaded.buffer.size() % HEADER_SIZE != 0) {
    VLOG_WARNING(logger(), "Reader file size doesnt match header size. Repairing, might take a while.");
    // The torn tail is no record at all.
    loaded.buffer.resize(loaded.buffer.size() / HEADER_SIZE * HEADER_SIZE);
    repair_buffer(loaded.buffer, network, 0);
  } else {
    repair_buffer(loaded.buffer, network, network.checkpointed_count());
  }
  ensure_size(loaded.buffer, network);
  loaded.missing = find_missing(loaded.buffer, network);
  // Truncation or padding changes the size, so either marks the store dirty and close writes it
  // back.
  loaded.changed = loaded.buffer.size() != read;
  return loaded;
}

// Runs fn on the worker pool and resumes with its result; with no pool, fn runs inline on the
// caller's thread.
template <typename F>
utils::Awaitable<std::invoke_result_t<F&>> on_worker(boost::asio::thread_pool* worker, F fn) {
  if (!worker) co_return fn();
  auto result = co_await utils::run_blocking(*worker, std::move(fn));
  co_return result;
}

}  // namespace

// Takes the network by value and runs its check before any method uses it. worker may be null, and
// then open and close do their file work inline.
Headers::Headers(std::string path, HeaderNetwork network, boost::asio::thread_pool* worker)
    : path_(std::move(path)), network_(std::move(network)), worker_(worker) {
  network_.check();
}

Headers::~Headers() = default;

// The lambda copies path and network, so the worker never reads members while this coroutine is
// suspended. The members are replaced only after load returns, and until then open_ is false, so
// fetched chunks are discarded.
utils::Awaitable<void> Headers::open() {
  auto read = [path = path_, network = network_] { return load(path, network); };
  Loaded loaded = co_await on_worker(worker_, std::move(read));
  buffer_ = std::move(loaded.buffer);
  missing_ = std::move(loaded.missing);
  dirty_ = loaded.changed;
  open_ = true;
}

// A second close, or a close before open, returns at once. The buffer is taken out first, so the
// store reads as empty while the save runs. Nothing is written for the in-memory marker, or when
// no change has happened since open.
utils::Awaitable<void> Headers::close() {
  if (!open_) co_return;
  open_ = false;
  auto data = std::exchange(buffer_, {});
  missing_.clear();
  if (path_ == kMemory || !dirty_) co_return;
  dirty_ = false;
  auto save = [path = path_, data = std::move(data)] {
    write_file_atomically(path, data);
    return true;
  };
  co_await on_worker(worker_, std::move(save));
}

// The height is copied into the result as block_height; the bounds check comes from
// get_raw_header.
utils::Awaitable<Header> Headers::get(int height) {
  const RawHeader raw = co_await get_raw_header(height);
  co_return deserialize(height, raw);
}

utils::Awaitable<RawHeader> Headers::get_raw_header(int height) {
  // With a chunk getter, a checkpointed height that is still missing is fetched first. Negative
  // heights skip this and get IndexError from local_raw_header.
  if (chunk_getter_ && height >= 0) co_await ensure_chunk_at(height);
  co_return local_raw_header(height);
}

RawHeader Headers::local_raw_header(int h) const {
  // The valid range is 0 to height(); with height() at 99, asking for 100 throws. A hole inside
  // the checkpointed range comes back as zeros.
  if (h < 0 || h > height())
    throw IndexError(std::to_string(h) + " is out of bounds, current height: " + std::to_string(height()));
  RawHeader out;
  std::memcpy(out.data(), record(h), HEADER_SIZE);
  return out;
}

std::string Headers::hash(std::optional<int> h) const {
  // With no height given, the tip is hashed.
  const RawHeader raw = local_raw_header(h.value_or(height()));
  return hash_header(std::span<const std::uint8_t>(raw));
}

bool Headers::has_header(int h) const {
  if (h < 0) return false;
  // The start of h's chunk: with CHUNK_HEADERS equal to C, heights C to 2C-1 map to C.
  const int start = h / CHUNK_HEADERS * CHUNK_HEADERS;
  // A checkpointed height counts as present when its chunk is not missing, without looking at the
  // record. Above the checkpoints, a record must exist and be non-zero.
  if (start <= network_.highest_checkpoint()) return !missing_.contains(start);
  return h < len() && !is_zero_record(record(h));
}

std::string Headers::chunk_hash(int start, int count) const {
  // Both ends are clamped to the buffer, so a range past the end hashes only the stored part. A
  // negative start or count counts as 0.
  const std::size_t begin = std::min(static_cast<std::size_t>(std::max(start, 0)) * HEADER_SIZE, buffer_.size());
  const std::size_t end = std::min(begin + static_cast<std::size_t>(std::max(count, 0)) * HEADER_SIZE, buffer_.size());
  return chunk_hash_of({buffer_.data() + begin, end - begin});
}

// --- connecting ---

utils::Awaitable<int> Headers::connect(int start, std::vector<std::uint8_t> bytes) {
  if (bytes.size() % HEADER_SIZE != 0) throw error::ValueError("header batch is not a whole number of headers");
  if (start < 0) throw error::ValueError("negative header height");
  // Only a store with a chunk getter can fill holes. Without one, the checks run against whatever
  // is stored.
  if (chunk_getter_) {
    // The two headers the batch's targets lean on, and the checkpointed records it overlaps.
    const int end = start + static_cast<int>(bytes.size() / HEADER_SIZE);
    // last is the highest height that must be present: the batch's overlap with the checkpointed
    // range, or start - 1 when the batch lies wholly above it. The loop begins two below the
    // batch, for the headers block_target reads, then jumps from chunk start to chunk start. For
    // example, with C 100, start 150, end 450 and checkpointed_count 400, last is 399 and h takes
    // 148, 200 and 300.
    const int last = std::max(start, std::min(end, network_.checkpointed_count())) - 1;
    for (int h = std::max(start - 2, 0); h <= last; h = (h / CHUNK_HEADERS + 1) * CHUNK_HEADERS)
      co_await ensure_chunk_at(h);
  }
  // Validation and writing run synchronously after every await, so no other coroutine runs between
  // the checks and the write.
  co_return connect_now(start, bytes);
}

// Returns how many headers were accepted: the whole count, or 0 when validation refuses the batch.
// Invalid headers are logged rather than thrown, but an IndexError for a batch that does not
// follow the stored headers still propagates.
int Headers::connect_now(int start, std::span<const std::uint8_t> bytes) {
  if (bytes.size() % HEADER_SIZE != 0) throw error::ValueError("header batch is not a whole number of headers");
  if (start < 0) throw error::ValueError("negative header height");
  const int count = static_cast<int>(bytes.size() / HEADER_SIZE);
  if (count == 0) return 0;
  try {
    validate_chunk(start, bytes);
  } catch (const InvalidHeader& e) {
    VLOG_INFO(logger(), "refused {} headers at height {}: {}", count, start, e.message());
    return 0;
  }
  const int end = start + count;
  // Checkpointed records are owned by their chunks; the batch only matched them.
  const int first_written = std::max(start, network_.checkpointed_count());
  if (first_written >= end) return count;
  // A batch that replaces the stored header at its end came from another branch: the
  // stored headers above it link to the old branch and go.
  const bool stale_above =
      end < len() && std::memcmp(record(end - 1), bytes.data() + bytes.size() - HEADER_SIZE, HEADER_SIZE) != 0;
  // Only the part of the batch at or above first_written is written, skipping (first_written -
  // start) records.
  write(first_written, bytes.subspan(static_cast<std::size_t>(first_written - start) * HEADER_SIZE));
  if (stale_above) {
    VLOG_INFO(logger(), "dropping {} stale headers above height {}", len() - end, end - 1);
    buffer_.resize(static_cast<std::size_t>(end) * HEADER_SIZE);
  }
  return count;
}

// Throws InvalidHeader at the first bad header, tagged with the batch's start height. current is
// the header before the one being checked and previous the one before that; both start from the
// store and then move along the batch.
void Headers::validate_chunk(int start, std::span<const std::uint8_t> bytes) const {
  if (bytes.size() % HEADER_SIZE != 0) throw error::ValueError("header batch is not a whole number of headers");
  const int count = static_cast<int>(bytes.size() / HEADER_SIZE);
  // The stored headers before the batch; IndexError when the batch does not follow them.
  const std::uint8_t* previous = nullptr;
  const std::uint8_t* current = nullptr;
  utils::Sha256Digest current_hash{};
  if (start > 0) {
    (void)local_raw_header(start - 1);
    current = record(start - 1);
    current_hash = hash_record(current);
  }
  if (start > 1) previous = record(start - 2);
  const int checkpointed = network_.checkpointed_count();
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* header = bytes.data() + static_cast<std::size_t>(i) * HEADER_SIZE;
    const int h = start + i;
    const auto hash = hash_record(header);
    // Only height 0 has no current. It must match the genesis hash when the network has one.
    if (!current) {
      if (network_.genesis_hash && display_hex(hash) != *network_.genesis_hash)
        throw InvalidHeader(start, "genesis header doesn't match: " + display_hex(hash) + " vs expected " +
                                       *network_.genesis_hash);
    } else {
      if (std::memcmp(prev_hash_of(header), current_hash.data(), 32) != 0)
        throw InvalidHeader(start, "previous hash mismatch: " + display_hex({prev_hash_of(header), 32}) +
                                       " vs expected " + display_hex(current_hash));
      // Each header's bits must equal the target derived from its two predecessors, and its
      // proof-of-work value must not exceed that target.
      if (network_.validate_difficulty) {
        const ArithUint256 target = block_target(network_, previous, current);
        const std::uint32_t bits = read_u32(header + kBits);
        if (bits != target.to_compact())
          throw InvalidHeader(start, "bits mismatch: " + std::to_string(bits) + " vs expected " +
                                         std::to_string(target.to_compact()));
        const ArithUint256 work = get_proof_of_work(hash);
        if (work > target)
          throw InvalidHeader(start, "insufficient proof of work: " + work.to_string() + " vs target " +
                                         target.to_string());
      }
    }
    // Inside the checkpointed range, the batch must repeat the stored record byte for byte. A
    // checkpointed height that is not stored yet also refuses the batch.
    if (h < checkpointed && (h >= len() || std::memcmp(record(h), header, HEADER_SIZE) != 0))
      throw InvalidHeader(start, "header at height " + std::to_string(h) + " conflicts with the checkpointed chain");
    previous = current;
    current = header;
    current_hash = hash;
  }
}

// The next target comes from the bits of current and the time between previous and current. With
// no current the result is max_target; with no previous the time is 0.
ArithUint256 Headers::block_target(const HeaderNetwork& network, const std::uint8_t* previous,
                                   const std::uint8_t* current) {
  if (!current) return network.max_target;
  if (!previous) previous = current;
  const std::int64_t actual =
      static_cast<std::int64_t>(read_u32(current + kTimestamp)) - static_cast<std::int64_t>(read_u32(previous + kTimestamp));
  const std::int64_t span = network.target_timespan;
  // Integer division truncates toward zero, as the rule wants.
  const std::int64_t modulated = std::clamp(span + (actual - span) / 8, network.min_timespan, network.max_timespan);
  // Scales the current target by modulated / span, multiplying first so no precision is lost;
  // 160/150 raises the target by a fifteenth. The result is capped at max_target.
  const ArithUint256 target =
      ArithUint256::from_compact(read_u32(current + kBits)) * static_cast<std::uint64_t>(modulated) /
      static_cast<std::uint64_t>(span);
  return std::min(target, network.max_target);
}

// Grows the buffer as needed, zero-filling any gap between the old end and h, and marks the store
// to be saved on close.
void Headers::write(int h, std::span<const std::uint8_t> bytes) {
  const std::size_t offset = static_cast<std::size_t>(h) * HEADER_SIZE;
  if (offset + bytes.size() > buffer_.size()) buffer_.resize(offset + bytes.size(), 0);
  std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());
  dirty_ = true;
}

// --- checkpointed chunks ---

utils::Awaitable<void> Headers::ensure_chunk_at(int h) {
  // chunk_lock_ makes concurrent requests wait their turn. Each then re-checks has_header, so a
  // chunk that another waiter just fetched is not fetched again.
  auto guard = co_await chunk_lock_.lock();
  if (has_header(h)) co_return;
  co_await fetch_chunk_locked(h);
}

// Unlike ensure_chunk_at, this fetches even when the chunk is already present.
utils::Awaitable<void> Headers::fetch_chunk(int h) {
  auto guard = co_await chunk_lock_.lock();
  co_await fetch_chunk_locked(h);
}

utils::Awaitable<void> Headers::fetch_chunk_locked(int h) {
  // With no getter, or a negative height, there is nothing to do and no error.
  if (!chunk_getter_ || h < 0) co_return;
  const int start = h / CHUNK_HEADERS * CHUNK_HEADERS;
  // Above the checkpoints there is nothing to check a chunk against.
  if (start > network_.highest_checkpoint()) co_return;
  // A chunk without its own checkpoint is verified by its link to the chunk above, so
  // fetch the missing ones above it first, down from the nearest verified one.
  std::vector<int> run{start};
  // Example: chunk S has no checkpoint, S+C is missing without one, and S+2C is missing with one.
  // The run is then S, S+C, S+2C, fetched in reverse: S+2C by its checkpoint, S+C by its link to
  // it, then S. The walk also stops at the first chunk above that is not missing.
  if (!network_.checkpoints.contains(start)) {
    for (int above = start + CHUNK_HEADERS; missing_.contains(above); above += CHUNK_HEADERS) {
      run.push_back(above);
      if (network_.checkpoints.contains(above)) break;
    }
  }
  // If one fetch throws, the lower chunks of the run are not attempted.
  for (auto it = run.rbegin(); it != run.rend(); ++it) co_await fetch_one_chunk(*it);
}

// Verifies the fetched chunk before writing it. On success the chunk is stored and leaves
// missing_; on failure a RuntimeError is thrown and the store is unchanged.
utils::Awaitable<void> Headers::fetch_one_chunk(int start) {
  std::string text = co_await chunk_getter_(start);
  // close may have run while the answer was awaited. The buffer is then empty, so the chunk is
  // dropped.
  if (!open_) co_return;
  const auto chunk = inflate_chunk(text);
  const auto checkpoint = network_.checkpoints.find(start);
  if (checkpoint != network_.checkpoints.end()) {
    const std::string computed = chunk_hash_of(chunk);
    if (computed != checkpoint->second)
      throw error::RuntimeError("Checkpoint mismatch at height " + std::to_string(start) + ". Expected " +
                                checkpoint->second + ", but got " + computed + " instead.");
  } else {
    const int above = start + CHUNK_HEADERS;
    // Needs a full chunk and a stored, verified chunk above it, whose first record the last record
    // here must link to. The chunk at 0 must also match the genesis hash.
    const bool links = chunk.size() == kChunkBytes && !missing_.contains(above) && above < len() &&
                       chunk_links(chunk.data(), CHUNK_HEADERS, record(above)) &&
                       (start != 0 || genesis_matches(network_, chunk.data()));
    if (!links)
      throw error::RuntimeError("Header chunk at height " + std::to_string(start) +
                                " does not link to the verified chunk above it.");
  }
  write(start, chunk);
  missing_.erase(start);
}

// Pads with zero records up to the checkpointed size when the buffer is short, marking the store
// dirty only if it grew.
void Headers::ensure_checkpointed_size() {
  const auto before = buffer_.size();
  ensure_size(buffer_, network_);
  if (buffer_.size() != before) dirty_ = true;
}

// Recomputes missing_ from the buffer, replacing the old set, and returns the starts highest
// first.
std::vector<int> Headers::get_all_missing_headers() {
  missing_ = find_missing(buffer_, network_);
  return {missing_.rbegin(), missing_.rend()};
}

// The same repair that load runs, from start_height, on the live buffer; only a truncation marks
// the store dirty.
void Headers::repair(int start_height) {
  const auto before = buffer_.size();
  repair_buffer(buffer_, network_, start_height);
  if (buffer_.size() != before) dirty_ = true;
}

// --- estimates ---

std::optional<std::int64_t> Headers::estimated_timestamp(int h, bool try_real_headers) const {
  // Height 0 and below have no estimate.
  if (h <= 0) return std::nullopt;
  // h < len() keeps record(h) inside the buffer, since has_header can be true for a checkpointed
  // height on missing_ alone.
  if (try_real_headers && has_header(h) && h < len()) return read_u32(record(h) + kTimestamp);
  // Otherwise a linear estimate, truncated toward zero: with first_block_timestamp 1000 and 2.5
  // seconds per block, height 10 gives 1025.
  return static_cast<std::int64_t>(
      std::trunc(static_cast<double>(network_.first_block_timestamp) + h * network_.average_seconds_per_block));
}

// Uses the same linear timestamp as estimated_timestamp, then takes the civil date in local time.
// The result therefore depends on the process's time zone, and always falls on a day boundary
// (.5).
double Headers::estimated_julian_day(int h) const {
  const auto timestamp = static_cast<std::time_t>(
      std::trunc(static_cast<double>(network_.first_block_timestamp) + h * network_.average_seconds_per_block));
  std::tm local{};
  if (!::localtime_r(&timestamp, &local)) throw error::ValueError("timestamp out of range");
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  std::int64_t y = local.tm_year + 1900;
  const unsigned m = static_cast<unsigned>(local.tm_mon + 1), d = static_cast<unsigned>(local.tm_mday);
  // The year is counted from March, so the leap day falls at its end; January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked through for 1 January 1970: y 1969, era 4, yoe 369, doy 306, doe 135080, and days =
  // 4·146097 + 135080 − 719468 = 0.
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  constexpr std::int64_t kOrdinalOf1970 = 719163;  // 1 January of year 1 is day 1
  // Continuing that example: 0 + 719163 + 1721424.5 = 2440587.5.
  return static_cast<double>(days + kOrdinalOf1970) + 1721424.5;
}

// --- formats and hashes ---

RawHeader Headers::serialize(const Header& header) {
  // Zero-initialised, so any byte not written below stays 0. The hash fields take display hex and
  // are stored reversed; a hash that is not 64 hex digits throws ValueError.
  RawHeader out{};
  write_u32(header.version, out.data());
  write_display_hash(header.prev_block_hash, out.data() + kPrev);
  write_display_hash(header.merkle_root, out.data() + kMerkle);
  write_display_hash(header.claim_trie_root, out.data() + kClaimTrie);
  write_u32(header.timestamp, out.data() + kTimestamp);
  write_u32(header.bits, out.data() + kBits);
  write_u32(header.nonce, out.data() + kNonce);
  return out;
}

// The inverse of serialize for one record. Any size other than HEADER_SIZE is refused, and the
// height is copied in, not read from the bytes.
Header Headers::deserialize(int height, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != HEADER_SIZE) throw error::ValueError("a header is " + std::to_string(HEADER_SIZE) + " bytes");
  Header header;
  header.version = read_u32(bytes.data());
  header.prev_block_hash = display_hex(bytes.subspan(kPrev, 32));
  header.merkle_root = display_hex(bytes.subspan(kMerkle, 32));
  header.claim_trie_root = display_hex(bytes.subspan(kClaimTrie, 32));
  header.timestamp = read_u32(bytes.data() + kTimestamp);
  header.bits = read_u32(bytes.data() + kBits);
  header.nonce = read_u32(bytes.data() + kNonce);
  header.block_height = height;
  return header;
}

std::string Headers::hash_header(std::optional<std::span<const std::uint8_t>> header) {
  // With no header, the result is 64 '0' characters.
  if (!header) return std::string(64, '0');
  utils::Sha256Digest out;
  Digests::local().double_sha256(header->data(), header->size(), out.data());
  return display_hex(out);
}

// The same digest as hash_header, but in internal byte order, the form get_proof_of_work takes.
utils::Sha256Digest Headers::block_hash(std::span<const std::uint8_t> header) {
  utils::Sha256Digest out;
  Digests::local().double_sha256(header.data(), header.size(), out.data());
  return out;
}

// The proof-of-work value: SHA-512 of the block hash, RIPEMD-160 of each 32-byte half, and double
// SHA-256 of the two 20-byte results joined into 40 bytes. validate_chunk requires it to be no
// greater than the target.
ArithUint256 Headers::get_proof_of_work(const utils::Sha256Digest& block_hash) {
  auto& digests = Digests::local();
  std::uint8_t wide[64];
  digests.sha512(block_hash.data(), block_hash.size(), wide);
  std::uint8_t halves[40];
  digests.ripemd160(wide, 32, halves);
  digests.ripemd160(wide + 32, 32, halves + 20);
  std::array<std::uint8_t, 32> work;
  digests.double_sha256(halves, sizeof halves, work.data());
  // Read with the last byte most significant.
  return ArithUint256::from_le_bytes(work);
}

}  // namespace vorn::wallet
