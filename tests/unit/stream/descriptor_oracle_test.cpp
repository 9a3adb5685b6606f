// Streams checked by tools that know nothing of this code base: Python's json module for the
// sd blob bytes, openssl for the encryption, hashlib for the blob names.

#include <gtest/gtest.h>

#include "blob/blob_hash.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/stream_test_support.h"
#include "support/process.h"
#include "utils/hex.h"

namespace vorn::stream {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

// argv: blob_dir sd_hash source_file key_hex legacy(0/1). Prints "ok" or what differs.
constexpr const char* ORACLE = R"PY(
import hashlib, json, os, subprocess, sys
blob_dir, sd_hash, source, key, legacy = sys.argv[1:6]
def fail(message):
    print(message)
    sys.exit(1)
def read(name):
    with open(os.path.join(blob_dir, name), 'rb') as f:
        return f.read()
sd = read(sd_hash)
if hashlib.sha384(sd).hexdigest() != sd_hash:
    fail('sd blob file is not named by its hash')
d = json.loads(sd)
if legacy == '1':
    blobs = []
    for b in d['blobs']:
        entry = {'length': b['length'], 'blob_num': b['blob_num']}
        if 'blob_hash' in b:
            entry['blob_hash'] = b['blob_hash']
        entry['iv'] = b['iv']
        blobs.append(entry)
    expected = json.dumps({'stream_name': d['stream_name'], 'blobs': blobs, 'stream_type': d['stream_type'],
                           'key': d['key'], 'suggested_file_name': d['suggested_file_name'],
                           'stream_hash': d['stream_hash']})
else:
    expected = json.dumps(d, sort_keys=True)
if expected.encode() != sd:
    fail('sd blob differs from json.dumps:\n%r\n%r' % (sd[:300], expected[:300]))
if d['key'] != key or d['stream_type'] != 'vornfile':
    fail('key or stream type differs')
plaintext = b''
for b in d['blobs'][:-1]:
    data = read(b['blob_hash'])
    if hashlib.sha384(data).hexdigest() != b['blob_hash'] or len(data) != b['length']:
        fail('blob %d is not named by its hash or has another length' % b['blob_num'])
    out = subprocess.run(['openssl', 'enc', '-d', '-aes-128-cbc', '-K', key, '-iv', b['iv']],
                         input=data, capture_output=True, check=True).stdout
    plaintext += out
with open(source, 'rb') as f:
    if f.read() != plaintext:
        fail('decrypted blobs differ from the source file')
print('ok')
)PY";

// Both tools are looked up at fixed /usr/bin paths. If either is absent the test is skipped rather
// than failed, because the oracle script calls openssl itself to decrypt the blobs.
bool have_oracles() { return test::program_exists("/usr/bin/python3") && test::program_exists("/usr/bin/openssl"); }

// StreamFixture supplies the scratch directory `dir`, `executors()`, `run` and the stream helpers
// used below.
class DescriptorOracle : public ::testing::Test, public StreamFixture {};

TEST_F(DescriptorOracle, StreamsMatchJsonDumpsOpensslAndHashlib) {
  if (!have_oracles()) GTEST_SKIP() << "python3 or openssl missing";
  // The oracle gets the same key hex-encoded, compares it with the sd blob's "key" field and
  // passes it to openssl as -K.
  const blob::Bytes key = utils::hex_decode("5f3a0b1c2d3e4f50617283940a1b2c3d");
  // Sizes fall on both sides of the 16-byte cipher block and the 2097151-byte chunk, plus a
  // three-chunk file and a non-ASCII name. `legacy` picks the fixed legacy key order, which the
  // oracle rebuilds field by field instead of using sorted keys.
  const struct {
    std::size_t size;
    std::string name;
    bool legacy;
  } cases[] = {
      {0, "empty.bin", false},
      {1, "one.bin", false},
      {15, "fifteen.bin", false},
      {16, "sixteen.bin", true},
      {17, "seventeen.bin", false},
      {2097151, "one chunk.mp4", false},
      {2097152, "chunk plus one.mp4", true},
      {2097153, "chunk plus two.mp4", false},
      {3 * 2097151, "three chunks.bin", false},
      {100, "Ünïcödé 名前 \xF0\x9F\x8E\xAC clip.mkv", false},
      {100, "Ünïcödé 名前 \xF0\x9F\x8E\xAC clip.mkv", true},
  };
  for (const auto& c : cases) {
    // The last two cases share a name, so the ordering flag is added to the trace to tell them
    // apart.
    SCOPED_TRACE(c.name + (c.legacy ? " (legacy order)" : ""));
    // The case's index, taken as a pointer difference from `cases`, gives each case its own source
    // and blob folders. Blobs from one case therefore never reach another case's oracle run or
    // leftover check, even when names repeat.
    const auto source_dir = dir / ("src" + std::to_string(&c - cases));
    const auto blob_dir = dir / ("blobs" + std::to_string(&c - cases));
    fs::create_directories(source_dir);
    fs::create_directories(blob_dir);
    const auto source = source_dir / c.name;
    write_file(source, pattern(c.size, static_cast<std::uint8_t>(c.size)));
    int completed = 0;
    // The completion callback counts every blob that creation reports. counting_ivs makes the IVs
    // predictable.
    auto descriptor = run(create_stream(executors(), blob_dir, source,
                                        {key, counting_ivs(), c.legacy, [&](const blob::BlobPtr&) { ++completed; }}));
    // Ceiling division by the chunk size: 0 bytes gives 0 content blobs, 2097151 gives 1 and
    // 2097152 gives 2. The descriptor also lists one zero-length terminator entry, which is the +
    // 1 below.
    const std::size_t content_blobs = (c.size + 2097150) / 2097151;
    ASSERT_EQ(descriptor.blobs().size(), content_blobs + 1);
    EXPECT_EQ(completed, static_cast<int>(content_blobs + 1));
    EXPECT_EQ(descriptor.stream_name(), c.name);
    ASSERT_TRUE(descriptor.sd_hash());
    // The oracle takes blob folder, sd hash, source path, hex key and "1"/"0" as argv. It prints
    // "ok" and exits 0 only when every check passes; otherwise it prints the first difference and
    // exits 1. Both the output and the status are checked.
    const auto result = test::run_process({"/usr/bin/python3", "-c", ORACLE, blob_dir.string(), *descriptor.sd_hash(),
                                           source.string(), utils::hex_encode(key), c.legacy ? "1" : "0"});
    EXPECT_EQ(result.output, "ok\n");
    EXPECT_EQ(result.status, 0);
    // Nothing but blobs is left in the blob folder.
    for (const auto& entry : fs::directory_iterator(blob_dir))
      EXPECT_TRUE(blob::is_valid_blobhash(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace vorn::stream
