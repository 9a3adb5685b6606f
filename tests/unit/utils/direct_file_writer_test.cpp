/*
 * Checks that DirectFileWriter writes every appended byte in order. It is given an open
 * descriptor, its path and a staging buffer size, is fed through append in pieces, and has finish
 * called before it is destroyed. pattern makes reproducible pseudo-random bytes, so a shifted,
 * dropped or repeated byte changes the comparison. read_all reads the whole file back for that
 * comparison.
 */
#include "utils/direct_file_writer.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace vorn::utils {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // Fixed nonzero seed: a xorshift state of zero would stay zero, and the same seed gives the same
  // bytes on every run.
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whatever the sizes of the pieces and of the staging buffer, and whether the folder's file
// system takes direct writes (the disk here) or may refuse them (memory), the file holds
// exactly the bytes appended, in order.
TEST(DirectFileWriter, TheFileHoldsExactlyWhatWasAppended) {
  struct Case {
    std::size_t size, piece, staging;
  };
  // Sizes sit around the staging size: empty, one byte, one short of 4096, exactly 4096 and one
  // over, plus pieces that do not divide the buffer evenly; 4097 bytes in 1000-byte pieces gives
  // four full pieces and one of 97.
  const std::vector<Case> cases{{0, 1, 4096},         {1, 1, 4096},          {4095, 4095, 4096},
                                {4096, 4096, 4096},   {4097, 1000, 4096},    {2 * 4096 + 5, 3000, 8192},
                                {2097152, 2097152, 2097152}, {2097151 * 3, 2097151, 4 << 20}};
  // An empty root means the test's own temporary directory; /dev/shm is used only when it exists
  // and is writable, and is skipped otherwise.
  for (const char* root : {"", "/dev/shm"}) {
    if (*root && access(root, W_OK) != 0) continue;
    test::TempDir dir;
    const auto folder = *root ? std::filesystem::path(root) : dir.path();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(*root ? root : "temp") + " size " + std::to_string(c.size) + " piece " +
                   std::to_string(c.piece));
      const auto path = folder / ("vorn_direct_writer_" + std::to_string(::getpid()));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const auto bytes = pattern(c.size);
      {
        DirectFileWriter writer(fd, path, c.staging);
        // The last piece is clipped to what remains: for size 4097 and piece 1000, done reaches
        // 4000 and the final subspan is 97 bytes.
        for (std::size_t done = 0; done < bytes.size(); done += c.piece)
          writer.append(std::span(bytes).subspan(done, std::min(c.piece, bytes.size() - done)));
        writer.finish();
      }
      ::close(fd);
      EXPECT_EQ(read_all(path), bytes);
      std::filesystem::remove(path);
    }
  }
}

}  // namespace
}  // namespace vorn::utils
