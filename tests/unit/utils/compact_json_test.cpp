/*
 * Checks compact_json against Python's json.dumps, run as an outside reference, and checks
 * python_float_repr against fixed float texts. python_dumps writes the inputs to a temporary file,
 * one per line, and runs python3 over that file. For each input it collects two output lines: the
 * first keeps key order, the second has keys sorted. The first test parses each input with an
 * order-keeping JSON type and compares both modes of compact_json line by line. The second test
 * covers float formatting edge cases and one string that compact_json refuses.
 */
#include "utils/compact_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "error/errors.h"

using vorn::utils::compact_json;
using vorn::utils::python_float_repr;

namespace {

// Python's own json.dumps of each line, unsorted then sorted: the independent oracle.
std::vector<std::string> python_dumps(const std::vector<std::string>& lines) {
  // The process id in the file name keeps concurrent test processes from sharing one input file.
  auto input = std::filesystem::temp_directory_path() / ("vorn_compact_json_" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, which flushes it, before python3 reads the file.
    std::ofstream out(input);
    for (const auto& line : lines) out << line << "\n";
  }
  std::string command =
      "/usr/bin/python3 -c 'import json, sys\n"
      "for line in sys.stdin:\n"
      "    v = json.loads(line)\n"
      "    print(json.dumps(v))\n"
      "    print(json.dumps(v, sort_keys=True))' < " + input.string();
  std::vector<std::string> results;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return results;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    results.push_back(line);
  }
  ::pclose(pipe);
  std::filesystem::remove(input);
  return results;
}

}  // namespace

TEST(CompactJson, MatchesPythonJsonDumps) {
  const std::vector<std::string> inputs = {
      R"({"stream_name": "6f6e65", "blobs": [{"length": 2097152, "blob_num": 0, "iv": "00"}, {"length": 0, "blob_num": 1, "iv": "ff"}], "key": "abc", "stream_type": "file"})",
      R"({"b": 1, "a": [1, 2.5, -0.0, 1e16, 1e-5, 123456789.123, 0.1, 1e300, 5e-324, 100.0, 1234567890123456.0]})",
      R"({"\u00e9": "\ud83d\ude00 \u0000\u001f\u007f\"\\/\n\r\t\b\f", "Z": null, "z": true, "\ud800\udc00": false, "A": "\u4e2d"})",
      R"([[], {}, [[{}]], "", -9223372036854775808, 18446744073709551615])",
  };
  auto expected = python_dumps(inputs);
  // A short result means python3 was missing or failed, and ASSERT stops here rather than indexing
  // past the end of expected below.
  ASSERT_EQ(expected.size(), inputs.size() * 2) << "python3 did not answer";
  // Results are paired by position: index 2*i holds the unsorted dump and 2*i+1 the sorted one,
  // matching the two prints per input.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // ordered_json keeps keys in input order, which the unsorted comparison depends on.
    auto value = nlohmann::ordered_json::parse(inputs[i]);
    EXPECT_EQ(compact_json(value, false), expected[2 * i]) << inputs[i];
    EXPECT_EQ(compact_json(value, true), expected[2 * i + 1]) << inputs[i];
  }
}

TEST(CompactJson, FloatsAndRefusals) {
  struct Case {
    double value;
    const char* text;
  };
  for (const auto& c : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{1e16, "1e+16"}, Case{1e15, "1000000000000000.0"},
                        Case{1e-5, "1e-05"}, Case{0.0001, "0.0001"}, Case{-2.5e-7, "-2.5e-07"},
                        Case{std::numeric_limits<double>::infinity(), "Infinity"}})
    EXPECT_EQ(python_float_repr(c.value), c.text);
  EXPECT_EQ(python_float_repr(std::nan("")), "NaN");
  // A lone 0xff byte is not valid UTF-8, so turning it into a JSON string is refused with
  // ValueError.
  EXPECT_THROW(compact_json(nlohmann::json(std::string("\xff"))), vorn::error::ValueError);
}
