/*
 * Tests StreamDescriptor across several behaviours: building streams from files into blob folders,
 * the encrypted blob lengths and decrypted length bounds, and the stream hash. They also cover
 * parsing an sd blob and writing it back byte for byte in either key order, rebuilding a lost sd
 * blob from stored fields, and the exact error message for each malformed sd blob. Most tests
 * either create a stream in the fixture folder with a fixed 16-byte key and counting IVs, or take
 * JSON from a valid descriptor and break one field. Failure tests also check what is left on disk
 * afterwards.
 */
#include "stream/descriptor/stream_descriptor.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "error/errors.h"
#include "stream/stream_test_support.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::stream {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using nlohmann::json;

// Returns the lower-case hex of the SHA-384 digest, 96 characters long, which is the form blob
// file names take.
std::string sha384_hex(std::string_view text) { return utils::hex_encode(utils::sha384(text)); }

class Descriptor : public ::testing::Test, public StreamFixture {
 protected:
  // Writes a patterned source of `size` bytes under `name` and encrypts it into the same folder,
  // so the sd blob and the content blobs sit beside the source. old_sort selects the legacy JSON
  // key order.
  StreamDescriptor create(std::size_t size, bool old_sort = false, const std::string& name = "video.mp4") {
    const auto source = dir / name;
    write_file(source, pattern(size));
    return run(create_stream(executors(), dir.path(), source, {blob::Bytes(16, 0x42), counting_ivs(), old_sort}));
  }
  // Stores the bytes under their own SHA-384 name, as a received blob would be stored. The
  // returned BlobFile therefore refers to a present, correctly named file whatever the bytes
  // contain.
  blob::BlobPtr stored_blob(const std::string& bytes) {
    const auto hash = sha384_hex(bytes);
    blob::write_blob_file_atomically(dir.path(), hash, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return blob::BlobFile::create(executors(), hash, dir.path());
  }
  std::string read_text(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Descriptor, BlobCountsAndDecryptedLengthBounds) {
  // Each case lists the encrypted length of every entry, terminator included, and the expected
  // lower bound.
  const struct {
    std::size_t size;
    std::vector<std::int64_t> lengths;
    std::uint64_t lower;
  } cases[] = {
      {1000, {1008, 0}, 992},
      {2097151, {2097152, 0}, 2097136},
      {2097152, {2097152, 16, 0}, 2097151 + 0},
  };
  for (const auto& c : cases) {
    const auto descriptor = create(c.size);
    std::vector<std::int64_t> lengths;
    for (const auto& info : descriptor.blobs()) lengths.push_back(info.length);
    // 1000 plaintext bytes pad up to 1008, the next multiple of 16. A full 2097151-byte chunk pads
    // to 2097152. With 2097152 bytes, 1 byte is left for a second blob, which pads to 16.
    EXPECT_EQ(lengths, c.lengths) << c.size;
    EXPECT_EQ(descriptor.lower_bound_decrypted_length(), c.lower) << c.size;
    // In every case the upper bound is 16 above the lower, the width of one cipher block.
    EXPECT_EQ(descriptor.upper_bound_decrypted_length(), c.lower + 16) << c.size;
    // The terminator entry carries no blob hash.
    EXPECT_FALSE(descriptor.blobs().back().blob_hash);
    // The terminator's IV shares its first 15 bytes with the first IV counting_ivs yields. Its
    // last byte is 02 for a two-entry list and 03 for a three-entry list.
    EXPECT_EQ(descriptor.blobs().back().iv, utils::hex_encode(counting_ivs()()).substr(0, 30) +
                                                (c.lengths.size() == 2 ? "02" : "03"));
  }
  // A descriptor built directly from a lone terminator entry holds no data, so both bounds are 0.
  const StreamDescriptor empty({}, "x", std::string(32, '0'), "x", {BlobInfo{std::nullopt, 0, 0, std::string(32, '0')}});
  EXPECT_EQ(empty.lower_bound_decrypted_length(), 0u);
  EXPECT_EQ(empty.upper_bound_decrypted_length(), 0u);
}

TEST_F(Descriptor, ParsedSdBlobReserialisesToTheSameBytes) {
  // The same round trip is run for both key orders.
  for (bool old_sort : {false, true}) {
    const auto created = create(3000, old_sort, old_sort ? "legacy.bin" : "current.bin");
    const auto& sd_hash = *created.sd_hash();
    // Reads the stored sd blob back from the folder by its hash and parses it.
    auto parsed = run(from_stream_descriptor_blob(executors(), dir.path(), blob::BlobFile::create(executors(), sd_hash, dir.path())));
    EXPECT_EQ(parsed.stream_hash(), created.stream_hash());
    EXPECT_EQ(parsed.sd_hash(), sd_hash);
    EXPECT_EQ(parsed.stream_name(), created.stream_name());
    EXPECT_EQ(parsed.key(), utils::hex_encode(blob::Bytes(16, 0x42)));
    ASSERT_EQ(parsed.blobs().size(), created.blobs().size());
    // Entries parsed from an sd blob report is_mine as false.
    EXPECT_FALSE(parsed.blobs()[0].is_mine);
    const auto stored = read_text(sd_hash);
    // Serialising again in the order the blob was written with must reproduce the stored bytes
    // exactly. Hashing that serialisation must reproduce the sd hash.
    EXPECT_EQ(old_sort ? parsed.old_sort_json() : parsed.as_json(), stored);
    EXPECT_EQ(old_sort ? parsed.calculate_old_sort_sd_hash() : parsed.calculate_sd_hash(), sd_hash);
    // Both serialisations hold the same keys and values and differ only in order, so their sizes
    // match.
    EXPECT_EQ(parsed.as_json().size(), parsed.old_sort_json().size());

    // The sd blob file goes missing: the database's records bring it back byte for byte.
    fs::remove(dir / sd_hash);
    auto missing = blob::BlobFile::create(executors(), sd_hash, dir.path());
    // recover is given the fields as a database would hold them: stream hash, names, key and blob
    // list. From these it rebuilds the sd blob in either key order. On success the blob is marked
    // verified and the file is byte for byte the original.
    auto recovered = run(recover(executors(), dir.path(), missing, parsed.stream_hash(), parsed.stream_name(),
                                 parsed.suggested_file_name(), parsed.key(), parsed.blobs()));
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(missing->get_is_verified());
    EXPECT_EQ(read_text(sd_hash), stored);
    // Records that no longer match give nothing, and write nothing.
    fs::remove(dir / sd_hash);
    auto other = blob::BlobFile::create(executors(), sd_hash, dir.path());
    auto changed = parsed.blobs();
    // With one IV changed, the rebuilt JSON can no longer hash to sd_hash. recover must return
    // nothing and leave no file behind.
    changed[0].iv = std::string(32, 'f');
    EXPECT_FALSE(run(recover(executors(), dir.path(), other, parsed.stream_hash(), parsed.stream_name(),
                             parsed.suggested_file_name(), parsed.key(), changed)));
    EXPECT_FALSE(fs::exists(dir / sd_hash));
  }
}

TEST_F(Descriptor, StreamHashCoversEveryIv) {
  // A data entry with a 96-character hash and 32 bytes, followed by a terminator with no hash.
  std::vector<BlobInfo> blobs{{std::string(96, 'a'), 0, 32, std::string(32, '1')}, {std::nullopt, 1, 0, std::string(32, '2')}};
  const StreamDescriptor first({}, "n", std::string(32, 'b'), "n", blobs);
  // Only the last hex digit of the terminator's IV changes, yet the stream hash must still differ.
  blobs[1].iv[31] = '3';
  const StreamDescriptor second({}, "n", std::string(32, 'b'), "n", blobs);
  EXPECT_NE(first.stream_hash(), second.stream_hash());
  // get_stream_hash returns the same value as the stored stream_hash.
  EXPECT_EQ(first.stream_hash(), first.get_stream_hash());
}

// A valid two-blob descriptor as a JSON value, for the malformed cases to break.
json valid_sd() {
  // The same two entries as above under name.mp4. as_json yields the current-order serialisation
  // with a matching stream hash.
  std::vector<BlobInfo> blobs{{std::string(96, 'a'), 0, 32, std::string(32, '1')}, {std::nullopt, 1, 0, std::string(32, '2')}};
  const StreamDescriptor descriptor({}, "name.mp4", std::string(32, 'b'), "name.mp4", blobs);
  return json::parse(descriptor.as_json());
}

// Recomputes stream_hash from the edited fields, so a test can break something other than the hash
// and still get past the hash check.
std::string rehashed(json sd) {
  std::vector<BlobInfo> blobs;
  for (const auto& entry : sd["blobs"]) {
    BlobInfo info;
    if (entry.contains("blob_hash")) info.blob_hash = entry["blob_hash"];
    info.blob_num = entry["blob_num"];
    info.length = entry["length"];
    info.iv = entry["iv"];
    blobs.push_back(info);
  }
  sd["stream_hash"] = StreamDescriptor::calculate_stream_hash(sd["stream_name"].get<std::string>(), sd["key"].get<std::string>(),
                                                              sd["suggested_file_name"].get<std::string>(), blobs);
  return sd.dump();
}

TEST_F(Descriptor, MalformedSdBlobsAreRefusedWithTheirMessage) {
  const auto base = valid_sd();
  // The untouched base parses, so each failure below comes from its single change.
  EXPECT_NO_THROW(StreamDescriptor::parse({}, base.dump(), std::string(96, 'c')));
  // Copies the base, applies one edit and serialises it. The stream hash is not recomputed, so an
  // edit that only the hash check would catch shows up as the hash message.
  auto with = [&](auto change) {
    json sd = base;
    change(sd);
    return sd.dump();
  };
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"not json", "Does not decode as valid JSON"},
      {"", "Does not decode as valid JSON"},
      {"\xEF\xBB\xBF" + base.dump(), "Does not decode as valid JSON"},
      {"{\"blobs\": [\xff]}", "Does not decode as valid JSON"},
      {"[]", "Stream descriptor is not a JSON object"},
      {with([](json& sd) { sd["blobs"] = json::array(); }), "Stream descriptor lists no blobs"},
      {with([](json& sd) { sd.erase("blobs"); }), "Stream descriptor is missing \"blobs\""},
      {with([](json& sd) { sd.erase("key"); }), "Stream descriptor is missing \"key\""},
      {with([](json& sd) { sd.erase("stream_hash"); }), "Stream descriptor is missing \"stream_hash\""},
      {with([](json& sd) { sd["blobs"][1]["blob_hash"] = std::string(96, 'a'); }),
       "Stream terminator blob should not have a hash"},
      {with([](json& sd) { sd["blobs"][1]["length"] = 16; }), "Does not end with a zero-length blob."},
      {with([](json& sd) { sd["blobs"][1]["blob_num"] = 2; }), "Stream contains out of order or skipped blobs"},
      {with([](json& sd) {
         // The first entry becomes zero-length and a new terminator numbered 2 is appended.
         // Numbering still runs 0, 1, 2 and the list still ends in a zero-length entry with no
         // hash, so the zero-length data entry is the fault reported.
         sd["blobs"][0]["length"] = 0;
         sd["blobs"].push_back(json{{"blob_num", 2}, {"iv", std::string(32, '3')}, {"length", 0}});
       }),
       "Contains zero-length data blob"},
      {with([](json& sd) { sd["stream_hash"] = std::string(96, 'd'); }), "Stream hash does not match stream metadata"},
      {with([](json& sd) { sd["stream_name"] = "zz"; }), "stream_name is not hex-encoded UTF-8"},
      {with([](json& sd) { sd["suggested_file_name"] = "ff"; }), "suggested_file_name is not hex-encoded UTF-8"},
      {with([](json& sd) { sd["key"] = std::string(30, 'b'); }), "Stream descriptor has an invalid key"},
      {with([](json& sd) { sd["key"] = std::string(31, 'b') + "g"; }), "Stream descriptor has an invalid key"},
      {with([](json& sd) { sd["blobs"][0]["iv"] = std::string(30, '1'); }), "Blob entry 0 has an invalid iv"},
      {with([](json& sd) { sd["blobs"][0]["blob_hash"] = std::string(96, 'A'); }), "Blob entry 0 has an invalid blob hash"},
      {with([](json& sd) { sd["blobs"][0].erase("blob_hash"); }), "Blob entry 0 is missing \"blob_hash\""},
      {with([](json& sd) { sd["blobs"][0]["length"] = true; }),
       "Blob entry 0 has a \"length\" that is not an integer from 0 to 2097152"},
      {with([](json& sd) { sd["blobs"][0]["length"] = 32.0; }),
       "Blob entry 0 has a \"length\" that is not an integer from 0 to 2097152"},
      {with([](json& sd) { sd["blobs"][0]["length"] = 2097153; }),
       "Blob entry 0 has a \"length\" that is not an integer from 0 to 2097152"},
      {with([](json& sd) { sd["blobs"][0]["length"] = -32; }),
       "Blob entry 0 has a \"length\" that is not an integer from 0 to 2097152"},
      {with([](json& sd) { sd["blobs"][0]["blob_num"] = "0"; }),
       "Blob entry 0 has a \"blob_num\" that is not an integer from 0 to 1073741824"},
      // Beyond a double: the JSON reader refuses the number itself.
      {R"({"blobs": [{"blob_num": 0, "iv": "00000000000000000000000000000000", "length": 1e400}]})",
       "Does not decode as valid JSON"},
      {R"({"blobs": [{"blob_num": 0, "iv": "00000000000000000000000000000000", "length": 99999999999999999999999}]})",
       "Blob entry 0 has a \"length\" that is not an integer from 0 to 2097152"},
      {with([](json& sd) { sd["blobs"][0] = 5; }), "Blob entry 0 is not a JSON object"},
      {with([](json& sd) { sd["stream_name"] = 5; }), "Stream descriptor has a \"stream_name\" that is not a string"},
  };
  // Each case must throw InvalidStreamDescriptorError carrying exactly the listed message; any
  // other exception type escapes and fails the test. The length-overflow case has no "key" or
  // "stream_hash", yet reports the blob entry. So entries are checked before those fields.
  // nlohmann reads an integer beyond 64 bits as a floating-point number, which then reaches the
  // range check, while 1e400 overflows a double and the reader itself refuses it.
  for (const auto& c : cases) {
    try {
      // The sd hash passed here matches no bytes, and the accepted base above shows parsing does
      // not fail on that.
      StreamDescriptor::parse({}, c.bytes, std::string(96, 'c'));
      ADD_FAILURE() << "accepted: " << c.bytes;
    } catch (const error::InvalidStreamDescriptorError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.bytes;
    }
  }
  // With a matching stream hash a numbering gap is still found; a deep nest is refused.
  json gap = base;
  gap["blobs"][1]["blob_num"] = 2;
  // Even with the stream hash made consistent, the numbering gap alone makes parsing throw. The
  // rehashed base still parses, so rehashed adds no fault of its own.
  EXPECT_THROW(StreamDescriptor::parse({}, rehashed(gap), ""), error::InvalidStreamDescriptorError);
  EXPECT_NO_THROW(StreamDescriptor::parse({}, rehashed(base), ""));
  // 100000 nested arrays must be refused with the descriptor error, like any other input that does
  // not decode.
  EXPECT_THROW(StreamDescriptor::parse({}, std::string(100000, '[') + std::string(100000, ']'), ""),
               error::InvalidStreamDescriptorError);
}

TEST_F(Descriptor, OnlyUndecodableSdBlobsAreDeleted) {
  auto garbage = stored_blob("not json at all");
  try {
    run(from_stream_descriptor_blob(executors(), dir.path(), garbage));
    FAIL();
  } catch (const error::InvalidStreamDescriptorError& e) {
    EXPECT_STREQ(e.what(), "Does not decode as valid JSON");
  }
  // An sd blob that is not JSON at all is deleted from the folder once the error is thrown.
  EXPECT_FALSE(fs::exists(dir / garbage->blob_hash()));

  json tampered = valid_sd();
  tampered["stream_hash"] = std::string(96, 'e');
  auto wrong = stored_blob(tampered.dump());
  // A blob that decodes but fails the stream hash check is refused yet stays on disk.
  EXPECT_THROW(run(from_stream_descriptor_blob(executors(), dir.path(), wrong)), error::InvalidStreamDescriptorError);
  EXPECT_TRUE(fs::exists(dir / wrong->blob_hash()));

  // A BlobFile whose file was never written.
  auto missing = blob::BlobFile::create(executors(), std::string(96, 'f'), dir.path());
  try {
    run(from_stream_descriptor_blob(executors(), dir.path(), missing));
    FAIL();
  } catch (const error::InvalidStreamDescriptorError& e) {
    // A missing file is reported with the descriptor error type and names the hash.
    EXPECT_EQ(std::string(e.what()), "unreadable/missing blob: " + std::string(96, 'f'));
  }
}

TEST_F(Descriptor, CreationFailuresLeaveNothingBehind) {
  // A sparse file too large for its descriptor to fit in one blob is refused before any
  // encryption: the stream could never be fetched.
  const auto huge = dir / "huge.bin";
  // Creating an empty file and resizing it gives a sparse file of 11000 full chunks without
  // writing any data.
  std::ofstream(huge).close();
  fs::resize_file(huge, 11000ull * 2097151);
  const auto blob_dir = dir / "blobs";
  fs::create_directory(blob_dir);
  try {
    run(create_stream(executors(), blob_dir, huge));
    FAIL();
  } catch (const error::InvalidStreamDescriptorError& e) {
    // The size check fires before any blob is written, so the blob folder stays empty.
    EXPECT_TRUE(std::string(e.what()).starts_with("File is too large for one stream")) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(blob_dir));
  // A missing source file is an IOError.
  EXPECT_THROW(run(create_stream(executors(), blob_dir, dir / "absent.bin")), error::IOError);
  // A missing blob folder is an IOError even though the source is oversized, so this check comes
  // before the size check.
  EXPECT_THROW(run(create_stream(executors(), dir / "no_blobs", huge)), error::IOError);
  // A 7-byte key is refused with a ValueError.
  EXPECT_THROW(run(create_stream(executors(), blob_dir, huge, {blob::Bytes(7, 1)})), error::ValueError);
}

}  // namespace
}  // namespace vorn::stream
