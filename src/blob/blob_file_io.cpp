#include "blob/blob_file_io.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error/errors.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/random.h"

namespace vorn::blob {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".partial-";

[[noreturn]] void throw_io(const std::string& what, const fs::path& path, int error_number) {
  throw error::IOError(what + " '" + path.string() + "': " + std::strerror(error_number));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  void keep() noexcept { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

FileDescriptor create_temporary(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_io("cannot create blob file", path, errno);
  return fd;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("cannot write blob file", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sync_and_close(FileDescriptor& fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) throw_io("cannot sync blob file", path, errno);
  if (fd.close() != 0) throw_io("cannot close blob file", path, errno);
}

}  // namespace

fs::path make_partial_blob_path(const fs::path& blob_directory) {
  return blob_directory / (std::string(PARTIAL_PREFIX) + utils::hex_encode(utils::random_bytes(8)));
}

bool is_partial_blob_file_name(std::string_view file_name) noexcept {
  return file_name.starts_with(PARTIAL_PREFIX);
}

std::size_t remove_partial_blob_files(const fs::path& blob_directory) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(blob_directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_partial_blob_file_name(it->path().filename().string()) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void move_into_place(const fs::path& temporary_file, const fs::path& file_path) {
  RemoveUnlessKept cleanup(temporary_file);
  if (::rename(temporary_file.c_str(), file_path.c_str()) != 0) throw_io("cannot store blob file", file_path, errno);
  cleanup.keep();
}

void write_blob_file_atomically(const fs::path& blob_directory, const std::string& blob_hash, ByteView bytes) {
  const auto temporary = make_partial_blob_path(blob_directory);
  auto fd = create_temporary(temporary);
  RemoveUnlessKept cleanup(temporary);
  write_all(fd.get(), bytes.data(), bytes.size(), temporary);
  sync_and_close(fd, temporary);
  move_into_place(temporary, blob_directory / blob_hash);
  cleanup.keep();
}

Bytes read_file_bytes(const fs::path& path, std::uint64_t max_size) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot open blob file", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_io("cannot read blob file", path, errno);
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
  bytes.resize(done);
  return bytes;
}

std::string hash_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io("cannot open blob file", path, errno);
  utils::Sha384Hasher hasher;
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
    if (offset > plaintext.size() || size > plaintext.size() - offset)
      throw error::ValueError("read past the end of the plaintext");
    std::memcpy(out, plaintext.data() + offset, size);
  };
}

namespace {

// A ring of ciphertext pieces between the encrypting thread (producer) and the hashing and
// writing thread (consumer).
class PieceRing {
 public:
  static constexpr std::size_t PIECE = 128 * 1024;
  static constexpr std::size_t SLOTS = 4;

  struct Slot {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(PIECE + 2 * AES_BLOCK_SIZE);
    std::size_t size = 0;
  };

  // Producer: the next free slot, or null when the consumer failed.
  Slot* acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || produced_ - consumed_ < SLOTS; });
    return failed_ ? nullptr : &slots_[produced_ % SLOTS];
  }
  void publish() {
    {
      std::lock_guard lock(mutex_);
      ++produced_;
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Consumer: the next filled slot, or null at the end.
  Slot* next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return consumed_ < produced_ || closed_; });
    return consumed_ < produced_ ? &slots_[consumed_ % SLOTS] : nullptr;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++consumed_;
    }
    changed_.notify_all();
  }
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }
  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slots_[SLOTS];
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
};

}  // namespace

EncryptedBlobFile encrypt_to_temporary_blob_file(const fs::path& blob_directory, ByteView key, ByteView iv,
                                                 std::uint64_t plaintext_size, const PlaintextSource& source) {
  BlobCipher cipher(BlobCipher::Direction::encrypt, key, iv);
  EncryptedBlobFile result{make_partial_blob_path(blob_directory), {}, 0};
  auto fd = create_temporary(result.temporary_file);
  RemoveUnlessKept cleanup(result.temporary_file);

  PieceRing ring;
  utils::Sha384Hasher hasher;
  std::uint64_t written = 0;
  std::thread consumer([&] {
    try {
      while (auto* slot = ring.next()) {
        hasher.update(std::span<const std::uint8_t>(slot->data.data(), slot->size));
        write_all(fd.get(), slot->data.data(), slot->size, result.temporary_file);
        written += slot->size;
        ring.release();
      }
    } catch (...) {
      ring.fail(std::current_exception());
    }
  });

  std::exception_ptr producer_error;
  try {
    std::vector<std::uint8_t> plaintext(std::min<std::uint64_t>(PieceRing::PIECE, plaintext_size));
    for (std::uint64_t offset = 0; offset < plaintext_size;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(PieceRing::PIECE, plaintext_size - offset));
      source(offset, plaintext.data(), size);
      auto* slot = ring.acquire();
      if (!slot) break;
      slot->size = cipher.update(ByteView(plaintext.data(), size), slot->data.data());
      ring.publish();
      offset += size;
    }
    if (auto* slot = ring.acquire()) {
      slot->size = cipher.finish(slot->data.data());
      ring.publish();
    }
  } catch (...) {
    producer_error = std::current_exception();
  }
  ring.close();
  consumer.join();
  if (producer_error) std::rethrow_exception(producer_error);
  if (auto error = ring.error()) std::rethrow_exception(error);

  sync_and_close(fd, result.temporary_file);
  result.blob_hash = hasher.hexdigest();
  result.length = written;
  cleanup.keep();
  return result;
}

}  // namespace vorn::blob
