#pragma once
// Runs an oracle program (python3, openssl, ...) without a shell: argv in, exit status and
// standard output back, optional bytes on standard input.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vorn::test {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {}) {
  // Input and output go through temporary files: no pipe can fill up and stall either side.
  char in_name[] = "/tmp/vorn_proc_in_XXXXXX";
  char out_name[] = "/tmp/vorn_proc_out_XXXXXX";
  const int in_fd = ::mkstemp(in_name);
  const int out_fd = ::mkstemp(out_name);
  if (in_fd < 0 || out_fd < 0) throw std::runtime_error("mkstemp failed");
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in_fd, input.data() + done, input.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write process input");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::lseek(out_fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(in_fd);
  ::close(out_fd);
  ::unlink(in_name);
  ::unlink(out_name);
  return result;
}

inline bool program_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace vorn::test
