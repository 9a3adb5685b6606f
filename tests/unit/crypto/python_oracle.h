/*
 * Starts python3 with a script and arguments through posix_spawn, gathers what it writes to stdout
 * and its exit status, and lets tests skip themselves when a module cannot be imported.
 */
#pragma once
// Runs Debian's python3 as an independent oracle: argv only, no shell, stdout captured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

// Declared for posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace vorn::crypto::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

struct PythonResult {
  int exit_code = -1;
  std::string out;  // stdout, stderr goes to the test's own
};

// python3 -c script args...; nullopt when it cannot be started.
inline std::optional<PythonResult> run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  if (::access(kPython, X_OK) != 0) return std::nullopt;
  int pipe_fds[2];
  // Both ends close on exec; dup2 onto descriptor 1 gives the child a copy without that flag, so
  // only its stdout stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  // storage owns the strings for the whole spawn, since argv holds pointers into them.
  std::vector<std::string> storage{kPython, "-c", script};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads /dev/null, never the test runner's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  PythonResult result;
  char buffer[4096];
  // Reads until end of file, retrying on EINTR and stopping on any other error.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool python_has_module(const std::string& module) {
  const auto result = run_python("import " + module);
  // A missing interpreter also counts as no module.
  return result && result->exit_code == 0;
}

}  // namespace vorn::crypto::testing

// Skips the current test unless python3 and the module are present.
#define VORN_REQUIRE_PYTHON_MODULE(module)                                           \
  do {                                                                               \
    if (!::vorn::crypto::testing::python_has_module(module))                         \
      GTEST_SKIP() << "needs " << ::vorn::crypto::testing::kPython << " with " << module; \
  } while (0)
