#pragma once
// What the benchmark programs share: a scratch folder and running one coroutine to its end.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

namespace vorn::bench {

// VORN_BENCH_DIR when set, else a folder of this process under the system's temp dir.
inline std::filesystem::path bench_dir(std::string_view prefix) {
  const char* configured = std::getenv("VORN_BENCH_DIR");
  auto dir = (configured && *configured)
                 ? std::filesystem::path(configured)
                 : std::filesystem::temp_directory_path() / (std::string(prefix) + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the loop until this task is done (other work, like a server's accept loop, may stay).
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace vorn::bench
