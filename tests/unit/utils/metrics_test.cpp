/*
 * Tests the metrics helpers: how names are joined, rejection of taken or malformed names and of
 * unsorted histogram buckets, how counters built directly with prometheus-cpp relate to the
 * helpers, and whether metrics_text() output passes promtool. Every registration goes into
 * metrics_registry(), so each test uses metric names of its own.
 */
#include "utils/metrics.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "error/errors.h"

extern char** environ;

namespace vorn::utils {
namespace {

TEST(Metrics, NamesJoinTheNamespaceWithAnUnderscore) {
  EXPECT_EQ(metric_name("hits", "daemon_cache"), "daemon_cache_hits");
  // Without a namespace argument the name comes back unchanged.
  EXPECT_EQ(metric_name("hits"), "hits");
}

TEST(Metrics, RegisteringATakenOrInvalidNameThrowsValueError) {
  register_counter("metrics_test_taken", "help");
  EXPECT_THROW(register_counter("metrics_test_taken", "help"), error::ValueError);
  // A counter "x" is exposed as "x_total" (see the metrics_test_requests_total line checked
  // below), so registering that exposed name also clashes.
  EXPECT_THROW(register_counter("metrics_test_taken_total", "help"), error::ValueError);
  // A gauge may not take the exposed name of an existing counter either.
  EXPECT_THROW(register_gauge("metrics_test_taken_total", "help"), error::ValueError);
  EXPECT_THROW(register_gauge("not a name", "help"), error::ValueError);
  // Histogram bucket bounds must ascend, so {2.0, 1.0} is rejected.
  EXPECT_THROW(register_histogram("metrics_test_unsorted", "help", {2.0, 1.0}), error::ValueError);
}

// Families built straight through prometheus-cpp merge; the helpers still see the name as taken.
TEST(Metrics, RawFamiliesMergeButCountAsTakenForTheHelpers) {
  auto& first = prometheus::BuildCounter().Name("metrics_test_raw_total").Help("help").Register(metrics_registry());
  auto& second = prometheus::BuildCounter().Name("metrics_test_raw_total").Help("help").Register(metrics_registry());
  // prometheus-cpp returns the same family when an identical counter is built twice.
  EXPECT_EQ(&first, &second);
  EXPECT_NO_THROW(register_counter("metrics_test_raw", "help"));  // no series yet
  EXPECT_THROW(register_counter("metrics_test_raw", "help"), error::ValueError);
}

// promtool (the Prometheus project's checker) parses and lints the exposition.
TEST(Metrics, TextPassesPromtool) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  // Counter "requests" in namespace "metrics_test" is exposed as metrics_test_requests_total, and
  // after Increment(3) that line reads 3, which the find below checks as a whole line.
  register_counter("requests", "Requests seen", "metrics_test").Increment(3);
  register_histogram("wait_seconds", "Time waited", {0.1, 1.0}, "metrics_test").Observe(0.5);
  const std::string text = metrics_text();
  EXPECT_NE(text.find("\nmetrics_test_requests_total 3\n"), std::string::npos) << text;

  const auto dir = std::filesystem::temp_directory_path();
  // The pid in the file names keeps concurrent test processes from sharing files.
  const auto input = dir / ("metrics_test_" + std::to_string(getpid()) + ".prom");
  const auto output = dir / ("metrics_test_" + std::to_string(getpid()) + ".out");
  std::ofstream(input) << text;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // promtool reads the exposition on stdin, so the input file is opened as descriptor 0.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // stderr is pointed at the output file too, so the report holds every message promtool prints.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes a non-const argv array, hence the casts.
  char* argv[] = {const_cast<char*>(promtool), const_cast<char*>("check"), const_cast<char*>("metrics"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, promtool, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Wait for promtool to exit before reading its output.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::stringstream report;
  report << std::ifstream(output).rdbuf();
  // Both files are removed before the final check, so a failed expectation leaves nothing behind.
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  // Passing needs a normal exit with status 0; on failure both the report and the text are
  // printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report.str() << "\n" << text;
}

}  // namespace
}  // namespace vorn::utils
