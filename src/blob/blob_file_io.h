#pragma once
// Blocking file work for blob files, run on the files executor. A blob file appears under its
// hash name only complete and synced: bytes go to a temporary file in the blob directory
// (named so that nothing takes it for a blob), which is synced and then renamed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "blob/crypt.h"

namespace vorn::blob {

// A fresh temporary file name inside the blob directory.
std::filesystem::path make_partial_blob_path(const std::filesystem::path& blob_directory);
bool is_partial_blob_file_name(std::string_view file_name) noexcept;
// Removes temporary files left by a crash; returns how many. For the blob manager's start-up.
std::size_t remove_partial_blob_files(const std::filesystem::path& blob_directory);

// Lets the loop call off a write running on a worker, up to the moment the file takes its
// final name: once cancel() has returned, the write either renamed before it (the file is
// there to be removed) or never will.
class WriteTicket {
 public:
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Runs `rename` unless cancelled, holding off cancel() meanwhile; false when cancelled.
  template <typename Rename>
  bool commit(Rename&& rename) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    rename();
    return true;
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
};

// Writes bytes as blob_directory/blob_hash. IOError on failure, or when `ticket` was cancelled
// before the rename; nothing is left behind then.
void write_blob_file_atomically(const std::filesystem::path& blob_directory, const std::string& blob_hash,
                                ByteView bytes, WriteTicket* ticket = nullptr);
// Syncs a complete temporary file and renames it to its final name; IOError on failure or
// cancellation (the temporary file goes).
void sync_and_move_into_place(const std::filesystem::path& temporary_file, const std::filesystem::path& file_path,
                              WriteTicket* ticket = nullptr);

// A new file open for writing, failing when the name exists; IOError on failure.
int create_temporary_file(const std::filesystem::path& path);
// Writes all bytes at the offset; IOError on failure.
void write_all_at(int fd, ByteView bytes, std::uint64_t offset, const std::filesystem::path& path);

// The whole file, refusing files larger than max_size. IOError on failure.
Bytes read_file_bytes(const std::filesystem::path& path, std::uint64_t max_size);
// Hex SHA-384 of a file's contents.
std::string hash_file(const std::filesystem::path& path);

// Reads exactly `size` plaintext bytes at `offset` into `out` (throws on failure).
using PlaintextSource = std::function<void(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;

struct EncryptedBlobFile {
  std::filesystem::path temporary_file;  // complete; sync_and_move_into_place() or remove it
  std::string blob_hash;
  std::uint64_t length = 0;
};

// Encrypts `plaintext_size` bytes from `source` into a temporary blob file (see ChunkEncryptor
// for many chunks). IOError on a failed write.
EncryptedBlobFile encrypt_to_temporary_blob_file(const std::filesystem::path& blob_directory, ByteView key,
                                                 ByteView iv, std::uint64_t plaintext_size,
                                                 const PlaintextSource& source);

// A source over bytes in memory.
PlaintextSource memory_source(ByteView plaintext);

}  // namespace vorn::blob
