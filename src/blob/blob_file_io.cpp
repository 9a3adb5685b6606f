/*
 * Writes blob files so that they appear under their final name only when complete and synced,
 * reads and hashes them, and wraps ChunkEncryptor for a single chunk. A write goes to a randomly
 * named temporary file in the blob directory, opened with O_EXCL, and is then synced, closed and
 * renamed. A WriteTicket, when given, runs the rename under its lock so that a cancel either comes
 * after it or stops it. A RemoveUnlessKept guard unlinks the temporary file on any throw before
 * the rename. All temporary names share one prefix, so start-up can sweep them.
 */
#include "blob/blob_file_io.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blob/chunk_encryptor.h"
#include "error/errors.h"
#include "utils/direct_file_writer.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/random.h"

namespace vorn::blob {

namespace fs = std::filesystem;

namespace {

// Begins with a dot, and valid blob names are 96 hex characters, so no blob name ever matches this
// prefix.
constexpr std::string_view PARTIAL_PREFIX = ".partial-";

[[noreturn]] void throw_io(const std::string& what, const fs::path& path, int error_number) {
  throw error::IOError(what + " '" + path.string() + "': " + std::strerror(error_number));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The result of close is ignored here; close() leaves fd_ at -1, so a descriptor closed
  // explicitly is not closed twice.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }
  // close() reports write-back errors some file systems only notice at close.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Removes the temporary file unless the write got through.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  // Runs during unwinding too, so a failed unlink is ignored rather than thrown.
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  void keep() noexcept { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The fsync comes before the rename, so a visible name never points at unsynced data; if either
// call throws, the FileDescriptor destructor still runs.
void sync_and_close(FileDescriptor& fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) throw_io("cannot sync blob file", path, errno);
  if (fd.close() != 0) throw_io("cannot close blob file", path, errno);
}

// Under a ticket, rename runs inside commit() while holding its mutex; false means cancelled, and
// the caller's cleanup guard then unlinks the temporary file.
void rename_into_place(const fs::path& temporary, const fs::path& file_path, WriteTicket* ticket) {
  auto rename = [&] {
    if (::rename(temporary.c_str(), file_path.c_str()) != 0) throw_io("cannot store blob file", file_path, errno);
  };
  if (!ticket) {
    rename();
  } else if (!ticket->commit(rename)) {
    throw error::IOError("blob write cancelled '" + file_path.string() + "'");
  }
}

}  // namespace

int create_temporary_file(const fs::path& path) {
  // O_EXCL makes a name collision an error instead of two writers sharing one file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw_io("cannot create blob file", path, errno);
  return fd;
}

void write_all_at(int fd, ByteView bytes, std::uint64_t offset, const fs::path& path) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    // pwrite may write fewer bytes than asked, so the loop advances data, offset and size by n;
    // EINTR retries the same call.
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("cannot write blob file", path, errno);
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

fs::path make_partial_blob_path(const fs::path& blob_directory) {
  // 8 random bytes give 16 hex characters after the prefix.
  return blob_directory / (std::string(PARTIAL_PREFIX) + utils::hex_encode(utils::random_bytes(8)));
}

bool is_partial_blob_file_name(std::string_view file_name) noexcept {
  return file_name.starts_with(PARTIAL_PREFIX);
}

std::size_t remove_partial_blob_files(const fs::path& blob_directory) {
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overloads make a missing directory or an iteration error end the sweep quietly
  // with the count so far; files whose unlink fails are not counted.
  for (fs::directory_iterator it(blob_directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_partial_blob_file_name(it->path().filename().string()) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void sync_and_move_into_place(const fs::path& temporary_file, const fs::path& file_path, WriteTicket* ticket) {
  RemoveUnlessKept cleanup(temporary_file);
  // Only the path is known here, so the file is reopened just to fsync it.
  FileDescriptor fd(::open(temporary_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot sync blob file", temporary_file, errno);
  sync_and_close(fd, temporary_file);
  rename_into_place(temporary_file, file_path, ticket);
  cleanup.keep();
}

void write_blob_file_atomically(const fs::path& blob_directory, const std::string& blob_hash, ByteView bytes,
                                WriteTicket* ticket) {
  const auto temporary = make_partial_blob_path(blob_directory);
  FileDescriptor fd(create_temporary_file(temporary));
  // Declared after fd, so it is destroyed first: the unlink happens before the close.
  RemoveUnlessKept cleanup(temporary);
  {
    // A blob is written once and bound for the disk: past the page cache.
    utils::DirectFileWriter writer(fd.get(), temporary, bytes.size());
    writer.append(bytes);
    writer.finish();
  }
  sync_and_close(fd, temporary);
  // blob_hash is used as given for the file name; it is not checked against the bytes here.
  rename_into_place(temporary, blob_directory / blob_hash, ticket);
  cleanup.keep();
}

Bytes read_file_bytes(const fs::path& path, std::uint64_t max_size) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot open blob file", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_io("cannot read blob file", path, errno);
  // Checked before allocating: with max_size 2097152, a 2097153-byte file throws without being
  // read.
  if (static_cast<std::uint64_t>(info.st_size) > max_size)
    throw error::IOError("blob file is larger than a blob: '" + path.string() + "'");
  Bytes bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("cannot read blob file", path, errno);
    }
    if (n == 0) break;  // shrank while being read
    done += static_cast<std::size_t>(n);
  }
  // Trims the buffer if the file shrank; bytes added after fstat are not read.
  bytes.resize(done);
  return bytes;
}

std::string hash_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot open blob file", path, errno);
  utils::Sha384Hasher hasher;
  // A fixed 64 KiB buffer keeps memory flat whatever the file size.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("cannot read blob file", path, errno);
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hexdigest();
}

PlaintextSource memory_source(ByteView plaintext) {
  return [plaintext](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    // Written as a subtraction so offset + size cannot overflow: with 10 bytes, offset 8 and size
    // 3 gives 3 > 2, which throws.
    if (offset > plaintext.size() || size > plaintext.size() - offset)
      throw error::ValueError("read past the end of the plaintext");
    std::memcpy(out, plaintext.data() + offset, size);
  };
}

EncryptedBlobFile encrypt_to_temporary_blob_file(const fs::path& blob_directory, ByteView key, ByteView iv,
                                                 std::uint64_t plaintext_size, const PlaintextSource& source) {
  ChunkEncryptor encryptor(blob_directory, Bytes(key.begin(), key.end()),
                           {ChunkJob{0, plaintext_size, Bytes(iv.begin(), iv.end())}}, source);
  // One job means taken starts at 0 of 1, so this first next() never returns nullopt. The file
  // handed out is marked taken, so the encryptor's destructor leaves it.
  return *encryptor.next();
}

}  // namespace vorn::blob
