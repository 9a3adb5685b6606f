#include "utils/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::utils {

namespace {

[[noreturn]] void raise(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Makes the rename itself durable. A folder we may not open is left as it is; one the disk
// fails to sync is an error (file systems that cannot sync folders at all say EINVAL).
void sync_folder(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int rc = ::fsync(dir);
  const int code = errno;
  ::close(dir);
  if (rc != 0 && code != EINVAL) raise(code, "cannot sync folder " + folder.string() + " after writing " + path.string());
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicWriteOptions& options) {
  auto rename = options.rename ? options.rename : ::rename;
  std::optional<mode_t> mode = options.new_file_mode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    raise(errno, "cannot write " + path.string());
  }

  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) raise(errno, "cannot create " + temporary);
  const auto fail = [&](int code, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    raise(code, what);
  };
  // The umask may have narrowed the bits asked for.
  if (mode && ::fchmod(fd, *mode) != 0) fail(errno, "cannot set the permissions of " + temporary);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + temporary);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, "cannot sync " + temporary);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail(errno, "cannot write " + temporary);
  // Never delete the old file to make room: if the rename fails, the old file is all there is.
  if (rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "cannot replace " + path.string());
  sync_folder(path);
}

}  // namespace vorn::utils
