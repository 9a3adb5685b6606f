#include "utils/direct_file_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "error/errors.h"

namespace vorn::utils {

void DirectFileWriter::FreeAligned::operator()(std::uint8_t* p) const noexcept { std::free(p); }

namespace {
// Each worker keeps its last staging buffer for the next writer: a fresh one of a few MB would
// be fresh pages to fault in every time.
struct SpareStaging {
  std::unique_ptr<std::uint8_t, DirectFileWriter::FreeAligned> buffer;
  std::size_t capacity = 0;
};
thread_local SpareStaging spare;
}  // namespace

DirectFileWriter::DirectFileWriter(int fd, std::filesystem::path path, std::size_t staging)
    : fd_(fd), path_(std::move(path)) {
  capacity_ = (std::max<std::size_t>(staging, PAGE) + PAGE - 1) / PAGE * PAGE;
  if (spare.buffer && spare.capacity >= capacity_) {
    staging_ = std::move(spare.buffer);
    capacity_ = std::exchange(spare.capacity, 0);
  } else {
    staging_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(PAGE, capacity_)));
  }
  flags_ = ::fcntl(fd_, F_GETFL);
  direct_ = staging_ && flags_ >= 0 && ::fcntl(fd_, F_SETFL, flags_ | O_DIRECT) == 0;
}

DirectFileWriter::~DirectFileWriter() {
  if (direct_) ::fcntl(fd_, F_SETFL, flags_);
  if (staging_ && capacity_ >= spare.capacity) {
    spare.buffer = std::move(staging_);
    spare.capacity = capacity_;
  }
}

void DirectFileWriter::stop_direct() {
  if (direct_) ::fcntl(fd_, F_SETFL, flags_);
  direct_ = false;
}

void DirectFileWriter::write_at(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct_) {
      stop_direct();  // the file system takes no direct writes: the same bytes, through the cache
      continue;
    }
    if (n <= 0) throw error::IOError("cannot write '" + path_.string() + "': " + std::strerror(n < 0 ? errno : EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
    // A short direct write leaves the rest unaligned: it goes through the cache.
    if (direct_ && n % static_cast<ssize_t>(PAGE) != 0) stop_direct();
  }
}

void DirectFileWriter::write_staged_pages() {
  const std::size_t pages = staged_ / PAGE * PAGE;
  if (pages == 0) return;
  write_at(staging_.get(), pages);
  staged_ -= pages;
  std::memmove(staging_.get(), staging_.get() + pages, staged_);
}

void DirectFileWriter::append(std::span<const std::uint8_t> bytes) {
  if (!direct_) {
    write_at(bytes.data(), bytes.size());
    return;
  }
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), capacity_ - staged_);
    std::memcpy(staging_.get() + staged_, bytes.data(), take);
    staged_ += take;
    bytes = bytes.subspan(take);
    write_staged_pages();
    if (!direct_) {
      // Fell back: what is staged goes first, then the rest, in order.
      const std::size_t staged = std::exchange(staged_, 0);
      write_at(staging_.get(), staged);
      write_at(bytes.data(), bytes.size());
      return;
    }
  }
}

void DirectFileWriter::finish() {
  if (staged_ == 0) return;
  stop_direct();
  write_at(staging_.get(), std::exchange(staged_, 0));
}

}  // namespace vorn::utils
