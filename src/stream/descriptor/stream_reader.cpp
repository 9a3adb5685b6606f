/*
 * Decrypts a stream's content blobs into one output file. Up to two worker threads each read,
 * hash-check and decrypt every second blob and hand the plaintext to an OrderedSlots buffer. The
 * calling thread takes the blobs back in index order and writes them to a hidden temporary file
 * beside the output, with the workers at most four blobs ahead. Only after all blobs are written,
 * synced and the descriptor closed is the temporary renamed onto the output path; any failure
 * unlinks it instead.
 */
#include "stream/descriptor/stream_reader.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "error/errors.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/random.h"
#include "utils/run_blocking.h"

namespace vorn::stream {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WORKERS = 2;
constexpr std::size_t SLOTS = 4;  // blobs decrypted ahead of the writer

// Recomputes the SHA-384 hex of the bytes read and refuses them on mismatch with the name before
// decrypting with the stream key, the entry's iv and its length.
blob::Bytes verified_plaintext(const fs::path& blob_dir, const BlobInfo& info, const blob::Bytes& key) {
  const auto data = blob::read_file_bytes(blob_dir / *info.blob_hash, blob::MAX_BLOB_SIZE);
  if (utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(data))) != *info.blob_hash)
    throw error::CorruptBlobError();
  return blob::decrypt_blob_bytes(data, static_cast<std::uint64_t>(info.length), key, utils::hex_decode(info.iv));
}

// Decrypted blobs handed from the workers to the writer in stream order.
class OrderedSlots {
 public:
  explicit OrderedSlots(std::size_t count) : count_(count) {}

  // Worker: waits until blob k may be produced; false when the read was abandoned.
  bool wait_turn(std::size_t k) {
    std::unique_lock lock(mutex_);
    // Blob k goes to slot k % SLOTS, which is free only once the writer has taken blob k - SLOTS.
    // With written_ = 0, blobs 0 to 3 may be produced and blob 4 waits until blob 0 has been
    // taken.
    changed_.wait(lock, [&] { return stopped_ || k < written_ + SLOTS; });
    return !stopped_;
  }
  void put(std::size_t k, blob::Bytes plaintext, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      auto& slot = slots_[k % SLOTS];
      slot.plaintext = std::move(plaintext);
      slot.error = std::move(error);
      slot.ready = true;
    }
    changed_.notify_all();
  }
  // Writer: blob k's plaintext, or its failure rethrown.
  blob::Bytes take(std::size_t k) {
    std::unique_lock lock(mutex_);
    auto& slot = slots_[k % SLOTS];
    changed_.wait(lock, [&] { return slot.ready; });
    slot.ready = false;
    // A worker's failure is rethrown without advancing written_; the writer then stops taking
    // blobs.
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
    auto plaintext = std::move(slot.plaintext);
    ++written_;
    lock.unlock();
    // The increment of written_ is what lets a worker blocked in wait_turn go on.
    changed_.notify_all();
    return plaintext;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Wakes every worker blocked in wait_turn so it returns false; a worker busy decrypting
      // still puts its result and stops at its next wait_turn.
      stopped_ = true;
    }
    changed_.notify_all();
  }
  std::size_t count() const noexcept { return count_; }

 private:
  struct Slot {
    blob::Bytes plaintext;
    std::exception_ptr error;
    bool ready = false;
  };
  std::size_t count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slots_[SLOTS];
  std::size_t written_ = 0;
  bool stopped_ = false;
};

void write_all(int fd, const blob::Bytes& bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a short write goes on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw error::IOError("cannot write '" + path.string() + "': " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void decrypt_stream_to_file(const StreamDescriptor& descriptor, const fs::path& output_path) {
  const auto key = utils::hex_decode(descriptor.key());
  const auto& blobs = descriptor.blobs();
  // The last entry is the zero-length terminator and is not written; each entry before it must
  // name a blob. An empty list gives an empty output file.
  const std::size_t content = blobs.empty() ? 0 : blobs.size() - 1;
  for (std::size_t k = 0; k < content; ++k) {
    if (!blobs[k].blob_hash) throw error::InvalidStreamDescriptorError("Contains zero-length data blob");
  }

  auto directory = output_path.parent_path();
  if (directory.empty()) directory = ".";
  // The temporary sits in the output's directory so the final rename stays on one file system;
  // O_EXCL makes open fail rather than reuse an existing file.
  const auto temporary = directory / ("." + output_path.filename().string() + ".partial-" +
                                      utils::hex_encode(utils::random_bytes(6)));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw error::IOError("cannot write '" + output_path.string() + "': " + std::strerror(errno));

  OrderedSlots slots(content);
  std::vector<std::thread> workers;
  // Worker t takes blobs t, t + WORKERS, and so on: with three content blobs, worker 0 does 0 and
  // 2, worker 1 does 1.
  for (std::size_t t = 0; t < WORKERS && t < content; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t k = t; k < content; k += WORKERS) {
        if (!slots.wait_turn(k)) return;
        try {
          slots.put(k, verified_plaintext(descriptor.blob_dir(), blobs[k], key), nullptr);
        } catch (...) {
          // The failure travels in the blob's slot, so the writer rethrows it on its own thread
          // when it reaches that blob.
          slots.put(k, {}, std::current_exception());
        }
      }
    });
  }
  std::exception_ptr failure;
  try {
    for (std::size_t k = 0; k < content; ++k) write_all(fd, slots.take(k), temporary);
    if (::fsync(fd) != 0) throw error::IOError("cannot write '" + output_path.string() + "': " + std::strerror(errno));
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the joins: after a failed write, workers could otherwise wait in wait_turn
  // forever.
  slots.stop();
  for (auto& worker : workers) worker.join();
  const bool closed = ::close(fd) == 0;
  // A close failure counts only when nothing failed earlier, so the first error is the one
  // reported.
  if (!failure && !closed) failure = std::make_exception_ptr(error::IOError("cannot write '" + output_path.string() + "'"));
  if (!failure && ::rename(temporary.c_str(), output_path.c_str()) != 0)
    failure = std::make_exception_ptr(
        error::IOError("cannot write '" + output_path.string() + "': " + std::strerror(errno)));
  if (failure) {
    ::unlink(temporary.c_str());
    std::rethrow_exception(failure);
  }
}

Awaitable<void> read_stream_to_file(blob::BlobExecutors executors, StreamDescriptor descriptor, fs::path output_path) {
  auto work = [descriptor = std::move(descriptor), output_path = std::move(output_path)] {
    decrypt_stream_to_file(descriptor, output_path);
  };
  // The lambda owns the moved descriptor and path, keeping them alive while the blocking work runs
  // on the files executor.
  co_await utils::run_blocking(executors.files, std::move(work));
}

}  // namespace vorn::stream
