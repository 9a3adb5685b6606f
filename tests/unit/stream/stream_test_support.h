#pragma once
// A loop and a two-thread pool for the stream tests, and deterministic stream inputs.

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blob/blob.h"
#include "stream/descriptor/stream_descriptor.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"

namespace vorn::stream::test_support {

inline blob::Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  blob::Bytes bytes(size);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : bytes) {  // xorshift: no short period a cipher bug could hide in
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const blob::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// IVs 1, 2, 3, ... as 16-byte big-endian numbers.
inline IvGenerator counting_ivs() {
  return [n = std::uint8_t{0}]() mutable {
    blob::Bytes iv(16, 0);
    iv[15] = ++n;
    return iv;
  };
}

class StreamFixture {
 public:
  ~StreamFixture() { pool.join(); }
  blob::BlobExecutors executors() { return {io.get_executor(), pool.get_executor()}; }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  test::TempDir dir{"vorn_stream"};
};

}  // namespace vorn::stream::test_support
