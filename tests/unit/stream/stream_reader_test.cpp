/*
 * Round-trips files through create_stream and read_stream_to_file, then checks how a bad blob is
 * handled. Sizes run from empty, through values on either side of 2097151, up to several multiples
 * of it. One flipped byte must raise CorruptBlobError, and a missing blob must raise IOError. In
 * both cases the output file must not be left behind.
 */
#include "stream/descriptor/stream_reader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "stream/stream_test_support.h"

namespace vorn::stream {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

// Reads a whole file as bytes; a file that cannot be opened reads as empty.
blob::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Combines the gtest fixture with StreamFixture's loop, pool and temporary folder.
class StreamReader : public ::testing::Test, public StreamFixture {};

TEST_F(StreamReader, ReadsBackWhatWasCreatedAndRefusesCorruptBlobs) {
  const auto out_dir = dir / "out";
  fs::create_directory(out_dir);
  for (std::size_t size : {0, 1, 2097151, 2097152, 5 * 2097151 + 7}) {
    SCOPED_TRACE(size);
    const auto source = dir / ("file" + std::to_string(size));
    // Seed 3 keeps these inputs different from the corruption case's seed 4.
    const auto bytes = pattern(size, 3);
    write_file(source, bytes);
    const auto descriptor = run(create_stream(executors(), dir.path(), source));
    const auto output = out_dir / ("copy" + std::to_string(size));
    run(read_stream_to_file(executors(), descriptor, output));
    EXPECT_EQ(read_all(output), bytes);
  }

  // One flipped byte in a blob in the middle: nothing is written.
  const auto source = dir / "victim";
  write_file(source, pattern(3 * 2097151, 4));
  const auto descriptor = run(create_stream(executors(), dir.path(), source));
  // The second content blob (index 1) is the one between the first and last.
  const auto victim = dir / *descriptor.blobs()[1].blob_hash;
  {
    // Flipped, not overwritten: the encrypted byte may already be any value.
    std::fstream file(victim, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 1000 in the blob; the byte there is read first so it can be inverted.
    file.seekg(1000);
    const char byte = static_cast<char>(file.get());
    file.seekp(1000);
    file.put(static_cast<char>(byte ^ 0xff));
  }
  EXPECT_THROW(run(read_stream_to_file(executors(), descriptor, out_dir / "victim")), error::CorruptBlobError);
  fs::remove(victim);
  // With the blob file gone, the failure becomes an IOError.
  EXPECT_THROW(run(read_stream_to_file(executors(), descriptor, out_dir / "victim")), error::IOError);
  EXPECT_FALSE(fs::exists(out_dir / "victim"));
  // Only the five good copies remain, so neither failed read left a partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), {}), 5);  // no partial files left
}

}  // namespace
}  // namespace vorn::stream
