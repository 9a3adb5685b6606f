#pragma once
// Writes a file past the page cache: whole pages go from a page-aligned staging buffer with
// O_DIRECT, and the last partial page through the cache when the writer finishes. Copying
// bytes into the page cache costs the kernel more than hashing them; bytes bound for the disk
// (blobs, saved downloads) need not pass through it. Where the file system refuses direct
// writes, the writer falls back to ordinary ones. Blocking: for worker threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace vorn::utils {

class DirectFileWriter {
 public:
  static constexpr std::size_t PAGE = 4096;

  // `fd` is open for writing at offset 0 and stays the caller's; `staging` is rounded up to
  // whole pages. Errors name `path`.
  DirectFileWriter(int fd, std::filesystem::path path, std::size_t staging);
  ~DirectFileWriter();
  DirectFileWriter(const DirectFileWriter&) = delete;
  DirectFileWriter& operator=(const DirectFileWriter&) = delete;

  // Appends; IOError when a write fails.
  void append(std::span<const std::uint8_t> bytes);
  // Writes what is staged; the file then holds every byte appended. IOError on failure.
  void finish();
  // Whether writes still go past the cache.
  bool direct() const noexcept { return direct_; }

  struct FreeAligned {
    void operator()(std::uint8_t* p) const noexcept;
  };

 private:
  void write_at(const std::uint8_t* data, std::size_t size);
  void write_staged_pages();
  void stop_direct();

  int fd_;
  std::filesystem::path path_;
  std::unique_ptr<std::uint8_t, FreeAligned> staging_;
  std::size_t capacity_ = 0;
  std::size_t staged_ = 0;
  std::uint64_t offset_ = 0;  // bytes written to the file
  int flags_ = 0;
  bool direct_ = false;
};

}  // namespace vorn::utils
