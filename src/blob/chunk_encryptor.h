#pragma once
// Encrypts a run of plaintext chunks into temporary blob files on two threads of its own: one
// reads and encrypts, the other hashes, and both write, piece by piece, so both cores work and
// only a few 64 KiB pieces are in memory. It runs ahead of its reader by at most two chunks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "blob/blob_file_io.h"
#include "blob/crypt.h"

namespace vorn::blob {

struct ChunkJob {
  std::uint64_t offset = 0;  // where the chunk's plaintext starts in the source
  std::uint64_t size = 0;
  Bytes iv;
};

class ChunkEncryptor {
 public:
  // Starts at once. The source is called from the encrypting thread only.
  ChunkEncryptor(std::filesystem::path blob_directory, Bytes key, std::vector<ChunkJob> jobs, PlaintextSource source);
  // Stops the threads and removes the temporary files nobody took.
  ~ChunkEncryptor();
  ChunkEncryptor(const ChunkEncryptor&) = delete;
  ChunkEncryptor& operator=(const ChunkEncryptor&) = delete;

  // Blocking: the next chunk's temporary file, in job order; nullopt after the last. Rethrows
  // the first failure (IOError on a failed read or write).
  std::optional<EncryptedBlobFile> next();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread producer_;
  std::thread consumer_;
};

}  // namespace vorn::blob
