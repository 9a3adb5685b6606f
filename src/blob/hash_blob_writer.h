#pragma once
// Takes a blob's bytes as they arrive from one peer (or a local producer), hashes them and
// settles `finished` once: with the complete bytes when their SHA-384 is the blob's name,
// with InvalidDataError when more bytes arrive than the expected length, with
// InvalidBlobHashError when the hash differs. The bytes are held in memory until then, never
// more than the expected length.
//
// The hashing runs off the loop, piece by piece on a strand of the hashing executor as the
// bytes come in, and `finished` settles on the loop a moment after the last byte.
//
// The expected length is the one this writer's peer announced when there is one: it holds for
// this exchange only, so a peer that lies about it fails alone and leaves the blob as it was.
// Otherwise it is the blob's own length, read at every write.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "blob/crypt.h"
#include "utils/hash.h"
#include "utils/shared_future.h"

namespace vorn::blob {

using SharedBytes = std::shared_ptr<const Bytes>;

class HashBlobWriter : public std::enable_shared_from_this<HashBlobWriter> {
 public:
  // Read at every write, so a length learned after the writer was made is honoured.
  using LengthGetter = std::function<std::optional<std::uint64_t>()>;
  // Where `finished` settles (the loop that owns the blob) and where the bytes are hashed.
  struct Executors {
    boost::asio::any_io_executor loop;
    boost::asio::any_io_executor hashing;
  };

  HashBlobWriter(std::string expected_blob_hash, LengthGetter get_length, utils::SharedFuture<SharedBytes> finished,
                 Executors executors);
  ~HashBlobWriter();
  HashBlobWriter(const HashBlobWriter&) = delete;
  HashBlobWriter& operator=(const HashBlobWriter&) = delete;

  // IOError "unknown blob length" while the length is unknown or 0; IOError "I/O operation
  // on closed file" after the writer has closed with its outcome settled.
  void write(ByteView data);
  // The length this writer's peer announced; 1..MAX_BLOB_SIZE, set before the first write.
  void set_expected_length(std::uint64_t length) noexcept { announced_length_ = length; }
  std::optional<std::uint64_t> expected_length() const;
  // Cancels `finished` when still pending, then drops the buffer.
  void close_handle();
  // No more bytes are taken: closed, or all arrived and being checked.
  bool closed() const noexcept { return !received_; }
  std::uint64_t bytes_received() const noexcept { return len_so_far_; }

  const std::string& expected_blob_hash() const noexcept { return expected_blob_hash_; }
  utils::SharedFuture<SharedBytes>& finished() noexcept { return finished_; }

  // The bytes and the running hash; shared with the hashing steps still queued.
  struct Received;

 private:
  // Hashes what arrived since the last piece; the last piece also settles `finished`.
  void hash_piece(bool last);

  std::string expected_blob_hash_;
  LengthGetter get_length_;
  std::optional<std::uint64_t> announced_length_;
  std::shared_ptr<Received> received_;
  utils::SharedFuture<SharedBytes> finished_;
  Executors executors_;
  std::uint64_t len_so_far_ = 0;
  std::uint64_t hashed_to_ = 0;  // bytes handed to the hashing steps
};

}  // namespace vorn::blob
