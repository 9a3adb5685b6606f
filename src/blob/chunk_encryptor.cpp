/*
 * Runs a producer and a consumer thread over a ring of four slots. The producer creates each
 * chunk's temporary file, encrypts pieces into slots and writes the odd-numbered ones. The
 * consumer hashes every piece in order, writes the even-numbered ones, closes the file after the
 * chunk's final piece and queues its result. next() hands out results in job order. All shared
 * state sits under one mutex with one condition variable, and the first failure on either thread
 * stops both.
 */
#include "blob/chunk_encryptor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "error/errors.h"
#include "utils/hash.h"

namespace vorn::blob {

namespace fs = std::filesystem;

namespace {

// Small enough to stay in the cache between the two threads; measured best of 16-256 KiB.
constexpr std::size_t PIECE = 64 * 1024;
constexpr std::size_t SLOTS = 4;
// Chunks encrypted but not yet taken: bounds the temporary files waiting on disk.
constexpr std::size_t CHUNKS_AHEAD = 2;

struct Slot {
  // Room for a full piece plus two AES blocks of cipher output.
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(PIECE + 2 * AES_BLOCK_SIZE);
  std::size_t size = 0;
  std::size_t chunk = 0;
  std::uint64_t offset = 0;  // in the chunk's file
  bool written = false;      // already in the file
  bool last = false;         // the chunk's final piece
};

struct ChunkFile {
  fs::path path;
  int fd = -1;
  bool taken = false;  // handed out: the caller owns the file now
};

}  // namespace

struct ChunkEncryptor::State {
  fs::path blob_directory;
  Bytes key;
  std::vector<ChunkJob> jobs;
  PlaintextSource source;

  std::mutex mutex;
  std::condition_variable changed;
  Slot slots[SLOTS];
  // Running piece counts across all chunks: piece 5 uses slots[5 % 4], which is slots[1]. produced
  // - consumed never exceeds SLOTS.
  std::size_t produced = 0;  // pieces
  std::size_t consumed = 0;
  std::vector<ChunkFile> files;           // per chunk, once started
  std::deque<EncryptedBlobFile> finished;  // chunks done, not yet taken
  // Chunks handed out by next(); this count gates how far the producer may start new chunks.
  std::size_t taken = 0;
  bool stopping = false;
  std::exception_ptr error;

  // Only the first error is kept. Setting stopping makes every wait in both threads return.
  void fail(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(failure);
    stopping = true;
    changed.notify_all();
  }

  // Encrypting thread: reads, encrypts and writes every other piece.
  void produce() {
    std::vector<std::uint8_t> plaintext(PIECE);
    for (std::size_t chunk = 0; chunk < jobs.size(); ++chunk) {
      const auto& job = jobs[chunk];
      const auto path = make_partial_blob_path(blob_directory);
      int fd = -1;
      {
        std::unique_lock lock(mutex);
        // With nothing taken, chunks 0 and 1 may start and chunk 2 waits for next() to take chunk
        // 0. The file is pushed under the lock before any piece of this chunk is published, so
        // files[slot->chunk] exists when the consumer looks.
        changed.wait(lock, [&] { return stopping || chunk < taken + CHUNKS_AHEAD; });
        if (stopping) return;
        fd = create_temporary_file(path);
        files.push_back(ChunkFile{path, fd});
      }
      BlobCipher cipher(BlobCipher::Direction::encrypt, key, job.iv);
      std::uint64_t file_offset = 0;
      std::uint64_t done = 0;
      for (std::size_t piece = 0;; ++piece) {
        // The final piece is an extra pass after all plaintext is read and carries only finish()
        // output. For a 100000-byte job, the pieces are 65536, 34464, then finish; a 0-byte job
        // yields only finish.
        const bool last = done == job.size;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, job.size - done));
        if (!last) source(job.offset + done, plaintext.data(), size);
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex);
          // The slot is filled outside the lock, because the consumer reads it only after produced
          // is incremented.
          changed.wait(lock, [&] { return stopping || produced - consumed < SLOTS; });
          if (stopping) return;
          slot = &slots[produced % SLOTS];
        }
        slot->size = last ? cipher.finish(slot->data.data())
                          : cipher.update(ByteView(plaintext.data(), size), slot->data.data());
        slot->chunk = chunk;
        slot->offset = file_offset;
        slot->last = last;
        // Hashing costs more than encrypting, so this side writes every other piece.
        slot->written = piece % 2 == 1;
        // Each piece has its own file offset, so the two threads' pwrites may land in any order.
        if (slot->written) write_all_at(fd, ByteView(slot->data.data(), slot->size), file_offset, path);
        file_offset += slot->size;
        {
          std::lock_guard lock(mutex);
          ++produced;
        }
        changed.notify_all();
        if (last) break;
        done += size;
      }
    }
  }

  // Hashing thread: hashes every piece, writes the others, closes each finished chunk.
  void consume() {
    // Pieces are consumed strictly in order, so the hash covers the file bytes in file order.
    utils::Sha384Hasher hasher;
    std::uint64_t length = 0;
    for (std::size_t chunks_done = 0; chunks_done < jobs.size();) {
      Slot* slot = nullptr;
      ChunkFile file;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || consumed < produced; });
        if (stopping) return;
        slot = &slots[consumed % SLOTS];
        // ChunkFile is copied under the lock because the producer may be pushing to files.
        file = files[slot->chunk];
      }
      hasher.update(std::span<const std::uint8_t>(slot->data.data(), slot->size));
      if (!slot->written) write_all_at(file.fd, ByteView(slot->data.data(), slot->size), slot->offset, file.path);
      length += slot->size;
      const bool last = slot->last;
      const std::size_t chunk = slot->chunk;
      if (last) {
        std::unique_lock lock(mutex);
        // Setting the fd to -1 keeps the destructor from closing it a second time.
        const int fd = std::exchange(files[chunk].fd, -1);
        lock.unlock();
        // close() reports write-back errors some file systems only notice then.
        if (::close(fd) != 0) throw error::IOError("cannot close blob file '" + file.path.string() + "'");
      }
      std::lock_guard lock(mutex);
      // The slot is released only after its write and close, so the producer cannot overwrite it
      // earlier.
      ++consumed;
      if (last) {
        finished.push_back(EncryptedBlobFile{file.path, hasher.hexdigest(), length});
        hasher = utils::Sha384Hasher();
        length = 0;
        ++chunks_done;
      }
      changed.notify_all();
    }
  }
};

ChunkEncryptor::ChunkEncryptor(fs::path blob_directory, Bytes key, std::vector<ChunkJob> jobs, PlaintextSource source)
    : state_(std::make_unique<State>()) {
  // The block-size IV checks the key even when jobs is empty.
  for (const auto& job : jobs) check_key_and_iv(key, job.iv);
  check_key_and_iv(key, Bytes(AES_BLOCK_SIZE));
  state_->blob_directory = std::move(blob_directory);
  state_->key = std::move(key);
  state_->jobs = std::move(jobs);
  state_->source = std::move(source);
  // Reserved so push_back never reallocates.
  state_->files.reserve(state_->jobs.size());
  // Any exception from a thread body goes to fail() instead of ending the program.
  auto run = [state = state_.get()](void (State::*step)()) {
    try {
      (state->*step)();
    } catch (...) {
      state->fail(std::current_exception());
    }
  };
  producer_ = std::thread(run, &State::produce);
  consumer_ = std::thread(run, &State::consume);
}

ChunkEncryptor::~ChunkEncryptor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // The join waits even while the producer is inside source().
  producer_.join();
  consumer_.join();
  for (auto& file : state_->files) {
    if (file.fd >= 0) ::close(file.fd);
    // Files already handed out by next() are left for the caller.
    if (!file.taken) ::unlink(file.path.c_str());
  }
}

std::optional<EncryptedBlobFile> ChunkEncryptor::next() {
  std::unique_lock lock(state_->mutex);
  // Once every chunk is taken, this returns without waiting.
  if (state_->taken == state_->jobs.size()) return std::nullopt;
  state_->changed.wait(lock, [&] { return state_->error || !state_->finished.empty(); });
  // Chunks finished before a failure are still handed out, in order.
  if (state_->finished.empty()) std::rethrow_exception(state_->error);
  auto result = std::move(state_->finished.front());
  state_->finished.pop_front();
  // Results are finished in chunk order, so taken is the index of this result's file.
  state_->files[state_->taken].taken = true;
  ++state_->taken;
  // Wakes a producer that is waiting on CHUNKS_AHEAD.
  state_->changed.notify_all();
  return result;
}

}  // namespace vorn::blob
