/*
 * Tests the two blob kinds, BlobBuffer in memory and BlobFile on disk, and ChunkEncryptor. The
 * BlobTest fixture owns a loop (io) that nothing runs unless a test polls it, and a two-thread
 * pool where hashing and file work go. Its settle, verdict and run helpers drive that loop until
 * pool results have come back. Each test builds blobs over a shared 1000-byte pattern and its
 * SHA-384 hex name, then checks writers, verification, storing, deleting, readers and sendfile
 * against the files left in a temporary folder.
 */
#include "blob/blob.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "blob/chunk_encryptor.h"
#include "error/errors.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Byte i is (i * 13 + seed) mod 256; with seed 1, bytes 0, 1 and 20 are 1, 14 and 5. A different
// seed gives different bytes of the same length, so a different hash under the same claimed
// length.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return bytes;
}

// Blob names are this hex SHA-384 of the stored bytes, as the file-name and hash checks below rely
// on.
std::string hash_of(const Bytes& bytes) { return utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(bytes))); }

// Sorted so that comparisons with expected name lists do not depend on the order the directory is
// listed in.
std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Parameters, not lambda captures: a lambda coroutine's captures die with the temporary lambda.
asio::awaitable<void> read_exactly(asio::ip::tcp::socket& socket, Bytes* out) {
  // async_read completes only once the buffer is full, so the caller sizes *out to exactly the
  // bytes expected.
  co_await asio::async_read(socket, asio::buffer(*out), asio::use_awaitable);
}

// Blobs get the loop and the pool as their executors, so a test decides when loop work runs by
// polling io.
class BlobTest : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has closed would otherwise end the process; ignoring it is what
  // lets sendfile report -1 below.
  BlobTest() { std::signal(SIGPIPE, SIG_IGN); }  // as the service does
  // The destructor body runs before members go, so pool tasks finish before the temporary folder
  // is removed.
  ~BlobTest() override { pool.join(); }

  // Loop executor first, pool executor second.
  BlobExecutors executors() { return {io.get_executor(), pool.get_executor()}; }
  void settle() {
    // Loop work may wait for the pool and the other way round: run until both are quiet.
    for (int i = 0; i < 200; ++i) {
      // poll() leaves the context stopped once it runs out of work, so each poll needs a restart
      // first.
      io.restart();
      io.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      io.restart();
      // At least six rounds with a 1 ms sleep give pool work time to post back before an empty
      // poll ends the wait; 200 rounds cap it.
      if (io.poll() == 0 && i > 5) break;
    }
  }
  // Waits for a writer's outcome: its hash is checked on the pool.
  void verdict(HashBlobWriter& writer) {
    // Sleeps only when the loop had nothing to do, so the wait is bounded by about 5000 ms of
    // sleep.
    for (int i = 0; i < 5000 && !writer.finished().done(); ++i) {
      io.restart();
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writer.finished().done());
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  asio::io_context io;
  asio::thread_pool pool{2};
  test::TempDir dir{"vorn_blob"};
  // 1000 bytes with seed 1; hash is its name and most tests build their blobs over it.
  const Bytes data = pattern(1000);
  const std::string hash = hash_of(data);
};

TEST_F(BlobTest, InvalidHashIsRefusedAtConstruction) {
  try {
    // "ABC" is not a blob hash, and the error's message is the refused text itself.
    BlobBuffer::create(executors(), "ABC");
    FAIL();
  } catch (const error::InvalidBlobHashError& e) {
    EXPECT_STREQ(e.what(), "ABC");
  }
  // A BlobFile over a folder that does not exist is refused with IOError.
  EXPECT_THROW(BlobFile::create(executors(), hash, dir / "missing"), error::IOError);
}

// Each row sets a length on a fresh buffer: without a first length, 0 through 2097152 is taken and
// 2097153 or -1 is not; once a length of 10 exists, any later one is ignored.
TEST_F(BlobTest, SetLengthAcceptsOnlyAFirstLengthInRange) {
  const struct {
    std::optional<std::int64_t> initial;
    std::int64_t set;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {{}, 0, 0},
      {{}, 2097152, 2097152},
      {{}, 2097153, {}},
      {{}, -1, {}},
      {10, 10, 10},
      {10, 11, 10},
      {10, 0, 10},
  };
  for (const auto& c : cases) {
    auto blob = BlobBuffer::create(executors(), hash, c.initial);
    blob->set_length(c.set);
    EXPECT_EQ(blob->get_length(), c.expected) << c.set;
  }
}

TEST_F(BlobTest, WriterJoinsChunksAndStoresTheBlobOnce) {
  int completed = 0;
  // Length 1000 is known up front, so the writer can tell when its last byte arrives.
  auto blob = BlobFile::create(executors(), hash, dir.path(), 1000, [&](const BlobPtr& b) {
    EXPECT_TRUE(b->get_is_verified());  // verified before the callback runs
    ++completed;
  });
  EXPECT_FALSE(blob->get_is_verified());
  auto writer = blob->get_blob_writer("127.0.0.1", 3333);
  // 400 bytes and then the remaining 600; the writer is not finished between them.
  writer->write(ByteView(data).subspan(0, 400));
  EXPECT_FALSE(writer->finished().done());
  writer->write(ByteView(data).subspan(400));
  EXPECT_TRUE(writer->closed());  // every byte is in: nothing more is taken
  verdict(*writer);
  ASSERT_TRUE(writer->finished().has_value());
  EXPECT_EQ(*writer->finished().get(), data);
  EXPECT_TRUE(writer->closed());
  run(blob->wait_verified());
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(blob->writer_count(), 0u);
  // Only the named file is in the folder: no temporary file remains after storing.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{hash});
  EXPECT_EQ(read_file_bytes(blob->file_path(), MAX_BLOB_SIZE), data);
  EXPECT_EQ(run(blob->read_bytes()), data);
  EXPECT_FALSE(blob->is_writeable());
  EXPECT_THROW(blob->get_blob_writer(), error::IOError);  // the file exists now

  // A fresh object over the stored file is verified at once with the file's size.
  auto again = BlobFile::create(executors(), hash, dir.path());
  EXPECT_TRUE(again->get_is_verified());
  EXPECT_EQ(again->get_length(), 1000u);
}

TEST_F(BlobTest, WriterRefusesSurplusWrongHashAndUnknownLength) {
  // No length given, so the first write cannot be checked and is refused.
  auto blob = BlobBuffer::create(executors(), hash);
  auto writer = blob->get_blob_writer();
  try {
    writer->write(data);
    FAIL();
  } catch (const error::IOError& e) {
    EXPECT_STREQ(e.what(), "unknown blob length");
  }
  blob->set_length(1000);
  writer->write(ByteView(data).subspan(0, 999));
  const Bytes two{1, 2};
  // 999 plus 2 bytes makes 1001, so the outcome is settled at once on the loop without waiting for
  // a hash on the pool.
  writer->write(two);  // one byte too many
  ASSERT_TRUE(writer->finished().done());
  try {
    writer->finished().get();
    FAIL();
  } catch (const error::InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "Length so far is greater than the expected length. 1001 to 1000");
  }
  EXPECT_TRUE(writer->closed());
  EXPECT_THROW(writer->write(two), error::IOError);  // closed with its outcome settled

  // A different peer may write after the first writer failed.
  auto wrong = blob->get_blob_writer("10.0.0.1", 1);
  auto other = pattern(1000, 2);
  // Right length, wrong bytes: this failure comes from the hash check, so verdict must wait for
  // it.
  wrong->write(other);
  verdict(*wrong);
  try {
    wrong->finished().get();
    FAIL();
  } catch (const error::InvalidBlobHashError& e) {
    EXPECT_EQ(std::string(e.what()), "blob hash is " + hash_of(other) + " vs expected " + hash);
  }
  settle();
  // A failed writer leaves the blob open for another attempt.
  EXPECT_FALSE(blob->get_is_verified());
  EXPECT_TRUE(blob->is_writeable());
  EXPECT_EQ(blob->writer_count(), 0u);
}

TEST_F(BlobTest, OneWriterPerPeerAndTheFirstVerifiedWriterWins) {
  int completed = 0;
  auto blob = BlobBuffer::create(executors(), hash, 1000, [&](const BlobPtr&) { ++completed; });
  auto first = blob->get_blob_writer("10.0.0.1", 1);
  try {
    // The same address and port may hold only one open writer.
    blob->get_blob_writer("10.0.0.1", 1);
    FAIL();
  } catch (const error::IOError& e) {
    EXPECT_STREQ(e.what(), "attempted to download blob twice from 10.0.0.1:1");
  }
  auto second = blob->get_blob_writer("10.0.0.2", 1);
  // A writer without a peer is a local one and counts separately.
  auto local = blob->get_blob_writer();
  EXPECT_EQ(blob->writer_count(), 3u);
  first->write(ByteView(data).subspan(0, 10));
  // The first writer to deliver bytes that pass the hash wins; the others are cancelled and
  // removed.
  second->write(data);
  verdict(*second);
  EXPECT_TRUE(second->finished().has_value());
  EXPECT_TRUE(first->finished().cancelled());
  EXPECT_TRUE(local->finished().cancelled());
  EXPECT_EQ(blob->writer_count(), 0u);
  // Late bytes never reach the cancelled writer's outcome.
  EXPECT_THROW(first->write(ByteView(data).subspan(10)), error::IOError);
  EXPECT_TRUE(first->finished().cancelled());
  run(blob->wait_stored());
  EXPECT_TRUE(blob->get_is_verified());
  EXPECT_EQ(completed, 1);

  // After a writer has closed, the same peer may write again.
  auto retry_blob = BlobBuffer::create(executors(), hash, 1000);
  // close_handle releases the peer's slot, so a new writer for the same peer is allowed.
  auto failed = retry_blob->get_blob_writer("10.0.0.1", 1);
  failed->close_handle();
  EXPECT_NO_THROW(retry_blob->get_blob_writer("10.0.0.1", 1));
}

TEST_F(BlobTest, CloseCancelsWritersAndKeepsTheVerifiedState) {
  auto blob = BlobBuffer::create(executors(), hash, 1000);
  auto writer = blob->get_blob_writer("10.0.0.1", 1);
  // close cancels open writers, but a blob's verified state is kept.
  blob->close();
  EXPECT_TRUE(writer->finished().cancelled());
  EXPECT_EQ(blob->writer_count(), 0u);
  EXPECT_THROW(writer->write(data), error::IOError);
}

TEST_F(BlobTest, InMemoryBlobIsReadOnce) {
  auto blob = BlobBuffer::create(executors(), hash, 1000);
  blob->get_blob_writer()->write(data);
  run(blob->wait_stored());
  ASSERT_TRUE(blob->get_is_verified());
  // Reading a memory blob hands its bytes over: afterwards it is unverified and a second read
  // fails.
  EXPECT_EQ(run(blob->read_bytes()), data);
  EXPECT_FALSE(blob->get_is_verified());
  EXPECT_THROW(run(blob->read_bytes()), error::IOError);
}

TEST_F(BlobTest, DecryptChecksTheStoredLength) {
  // 1000 plaintext bytes encrypt to 1008, as the 1008 length of the stored-blob test below also
  // shows.
  const Bytes key(16, 7), iv(16, 8);
  const auto encrypted = encrypt_blob_bytes(key, iv, data);
  auto blob = BlobBuffer::create(executors(), encrypted.blob_hash, static_cast<std::int64_t>(encrypted.ciphertext.size()));
  blob->get_blob_writer()->write(encrypted.ciphertext);
  run(blob->wait_stored());
  EXPECT_EQ(run(blob->decrypt(key, iv)), data);

  // A file whose size differs from the length it was given (trusted file, wrong length).
  write_blob_file_atomically(dir.path(), encrypted.blob_hash, encrypted.ciphertext);
  // Created without a length, so it is verified at once and takes its length from the file, 1008.
  auto file_blob = BlobFile::create(executors(), encrypted.blob_hash, dir.path());
  EXPECT_EQ(run(file_blob->decrypt(key, iv)), data);
  auto short_file = dir / encrypted.blob_hash;
  // The file now holds 1000 bytes, no longer what its name was hashed from.
  fs::resize_file(short_file, 1000);  // no longer what the name says
  auto truncated = BlobFile::create(executors(), encrypted.blob_hash, dir.path());
  EXPECT_TRUE(truncated->get_is_verified());  // trusted without re-hashing: no length given
  truncated->set_length(1000);
  // file_blob already has 1008 from creation, so this changes nothing; its file now has 1000 bytes
  // and decrypt refuses the mismatch.
  file_blob->set_length(1008);
  try {
    run(file_blob->decrypt(key, iv));
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "unexpected length");
  }
}

TEST_F(BlobTest, ContradictingLengthDeletesOnlyAFileThatFailsItsHash) {
  write_blob_file_atomically(dir.path(), hash, data);
  // Right bytes, wrong length from a descriptor: the file stays and keeps its own size.
  auto kept = BlobFile::create(executors(), hash, dir.path(), 999);
  EXPECT_FALSE(kept->get_is_verified());  // the re-hash runs off the loop
  EXPECT_FALSE(kept->is_writeable());
  settle();
  // The hash matched, so the blob keeps the file's own size, 1000, not the 999 it was given.
  EXPECT_TRUE(kept->get_is_verified());
  EXPECT_EQ(kept->get_length(), 1000u);
  EXPECT_TRUE(fs::exists(dir / hash));

  // Bytes that are not what the name says: removed.
  const auto other = pattern(1000, 5);
  // 500 bytes of another pattern: both the size and the hash disagree with the name.
  std::ofstream(dir / hash, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(other.data()), 500);
  auto removed = BlobFile::create(executors(), hash, dir.path(), 1000);
  settle();
  EXPECT_FALSE(removed->get_is_verified());
  // A file failing its hash is deleted and the blob becomes writeable again.
  EXPECT_FALSE(fs::exists(dir / hash));
  EXPECT_TRUE(removed->is_writeable());
}

// Sets the open-file limit to the lowest free descriptor: the next open() fails with EMFILE,
// for root too (file modes would not stop root). Restores the limit when it goes.
class NoFreeDescriptors {
 public:
  // Descriptors must be below the soft limit: if 0 to 4 are in use, dup gives 5, the limit becomes
  // 5 and the next open, which would need 5, fails with EMFILE.
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Restores the saved soft and hard limits.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(BlobTest, AFileThatCannotBeReHashedIsKeptUnverified) {
  write_blob_file_atomically(dir.path(), hash, data);
  BlobPtr blob;
  {
    // settle runs inside this scope so the pool's re-hash is attempted while no file can be
    // opened.
    NoFreeDescriptors no_files;  // the length below contradicts the file, which cannot be opened
    blob = BlobFile::create(executors(), hash, dir.path(), 999);
    settle();
  }
  EXPECT_FALSE(blob->get_is_verified());
  // The file was not read, so it is neither trusted nor deleted.
  EXPECT_TRUE(fs::exists(dir / hash));
  // Once it can be read, the file proves itself.
  auto again = BlobFile::create(executors(), hash, dir.path(), 999);
  settle();
  EXPECT_TRUE(again->get_is_verified());
}

TEST_F(BlobTest, AFailedStoreIsReportedToItsWaiterAtOnce) {
  const auto blob_dir = dir / "blobs";
  fs::create_directory(blob_dir);
  auto blob = BlobFile::create(executors(), hash, blob_dir, 1000);
  // The folder is removed after creation, so the store on the pool fails.
  fs::remove_all(blob_dir);
  blob->get_blob_writer()->write(data);
  try {
    run(blob->wait_stored());
    ADD_FAILURE() << "the store cannot have worked";
  } catch (const error::IOError& e) {
    // The store's failure reaches wait_stored instead of leaving the waiter hanging.
    EXPECT_NE(std::string(e.what()).find("cannot create blob file"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(blob->get_is_verified());

  fs::create_directory(blob_dir);
  // After the folder is back, a new writer's store succeeds and the blob is verified.
  blob->get_blob_writer()->write(data);  // a later store reports its own outcome
  run(blob->wait_stored());
  EXPECT_TRUE(blob->get_is_verified());
}

// The write is queued behind a busy worker when the blob is deleted: the file must not come
// back when the worker gets to it.
TEST_F(BlobTest, DeleteWinsOverAWriteInProgress) {
  // One worker runs posted tasks strictly in the order they were posted, which fixes the
  // interleaving this test needs.
  asio::thread_pool one_worker{1};
  // The worker takes, in order: a first gate, the hash, a second gate, the write.
  std::promise<void> release_hash, release_write;
  // Blocks the worker so that the writer's hash job waits in the queue behind it.
  asio::post(one_worker, [gate = release_hash.get_future().share()] { gate.wait(); });
  int completed = 0;
  auto blob = BlobFile::create({io.get_executor(), one_worker.get_executor()}, hash, dir.path(), 1000,
                               [&](const BlobPtr&) { ++completed; });
  auto writer = blob->get_blob_writer();
  writer->write(data);
  // Posted after write() queued the hash, so it lands between the hash and the write job that
  // follows the verdict.
  asio::post(one_worker, [gate = release_write.get_future().share()] { gate.wait(); });
  release_hash.set_value();
  verdict(*writer);
  // Lets the loop take the hash result and post the write, which marks the blob as writing.
  io.restart();
  io.poll();
  ASSERT_TRUE(blob->is_writing());
  // The write job is still held behind the second gate when the delete happens.
  blob->delete_blob();
  release_write.set_value();
  one_worker.wait();
  settle();
  EXPECT_FALSE(fs::exists(dir / hash));
  // Neither the blob file nor a temporary one was created after the delete.
  EXPECT_TRUE(directory_entries(dir.path()).empty());  // no temporary left either
  EXPECT_FALSE(blob->get_is_verified());
  EXPECT_FALSE(blob->is_writing());
  EXPECT_EQ(completed, 0);
}

TEST_F(BlobTest, FailedWriteLeavesTheBlobUnverifiedAndNoFileBehind) {
  const auto blob_dir = dir / "blobs";
  fs::create_directory(blob_dir);
  int completed = 0;
  auto blob = BlobFile::create(executors(), hash, blob_dir, 1000, [&](const BlobPtr&) { ++completed; });
  // The folder is gone, so the write fails.
  fs::remove_all(blob_dir);  // the write fails: its directory is gone
  blob->get_blob_writer()->write(data);
  EXPECT_THROW(run(blob->wait_stored()), error::IOError);
  EXPECT_FALSE(blob->get_is_verified());
  EXPECT_FALSE(blob->is_writing());
  EXPECT_EQ(completed, 0);

  fs::create_directory(blob_dir);
  // A failed store does not stop a later writer from completing the blob.
  blob->get_blob_writer()->write(data);  // a later writer can still complete it
  run(blob->wait_stored());
  EXPECT_TRUE(blob->get_is_verified());
  EXPECT_EQ(directory_entries(blob_dir), std::vector<std::string>{hash});
}

TEST_F(BlobTest, DeleteRemovesTheFileAndForgetsTheLength) {
  write_blob_file_atomically(dir.path(), hash, data);
  auto blob = BlobFile::create(executors(), hash, dir.path());
  ASSERT_TRUE(blob->get_is_verified());
  blob->delete_blob();
  EXPECT_FALSE(blob->get_is_verified());
  // A deleted blob has no length until one is set again.
  EXPECT_EQ(blob->get_length(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / hash));
}

TEST_F(BlobTest, ReadersAreListedWhileOpenAndClosedByClose) {
  write_blob_file_atomically(dir.path(), hash, data);
  auto blob = BlobFile::create(executors(), hash, dir.path());
  {
    // Readers are counted while they are held open.
    auto reader = blob->reader_context();
    EXPECT_EQ(blob->reader_count(), 1u);
    EXPECT_EQ(reader->read_all(), data);
    // close shuts open readers, so a later read fails, while the blob stays verified.
    blob->close();
    EXPECT_EQ(blob->reader_count(), 0u);
    EXPECT_THROW(reader->read_all(), error::IOError);
  }
  EXPECT_TRUE(blob->get_is_verified());
  // No file exists under this name, so the blob is unverified and cannot give a reader.
  auto unverified = BlobFile::create(executors(), hash_of(pattern(3)), dir.path());
  EXPECT_THROW(unverified->reader_context(), error::IOError);
}

TEST_F(BlobTest, CreateFromUnencryptedStoresAVerifiedBlob) {
  const Bytes key(16, 1), iv(16, 2);
  std::vector<std::string> completed;
  auto callback = [&](const BlobPtr& b) { completed.push_back(b->blob_hash()); };
  // blob_num 3, added_on 1234 and is_mine true pass straight into the returned info.
  auto info = run(BlobFile::create_from_unencrypted(executors(), dir.path(), key, iv, data, 3, 1234, true, callback));
  EXPECT_EQ(info.blob_num, 3);
  // 1000 plaintext bytes become a 1008-byte blob.
  EXPECT_EQ(info.length, 1008);
  EXPECT_EQ(info.iv, utils::hex_encode(iv));
  EXPECT_EQ(info.added_on, 1234);
  EXPECT_TRUE(info.is_mine);
  ASSERT_TRUE(info.blob_hash);
  EXPECT_EQ(completed, std::vector<std::string>{*info.blob_hash});
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{*info.blob_hash});
  const auto stored = read_file_bytes(dir / *info.blob_hash, MAX_BLOB_SIZE);
  EXPECT_EQ(hash_of(stored), *info.blob_hash);
  // decrypt_blob_bytes is given the stored size as the expected length.
  EXPECT_EQ(decrypt_blob_bytes(stored, stored.size(), key, iv), data);

  // The same bytes again: the file is there already, no temporary file is left behind.
  auto again = run(BlobFile::create_from_unencrypted(executors(), dir.path(), key, iv, data, 0));
  EXPECT_EQ(again.blob_hash, info.blob_hash);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{*info.blob_hash});

  // The memory variant gives the same hash for the same input.
  auto memory = run(BlobBuffer::create_from_unencrypted(executors(), key, iv, data, 0));
  EXPECT_EQ(memory.blob_hash, info.blob_hash);

  try {
    // The error message quotes the missing folder.
    run(BlobFile::create_from_unencrypted(executors(), dir / "nope", key, iv, data, 0));
    FAIL();
  } catch (const error::IOError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create blob in directory: '" + (dir / "nope").string() + "'");
  }
}

TEST_F(BlobTest, PartialFilesAreNamedApartAndRemovable) {
  const auto partial = make_partial_blob_path(dir.path());
  std::ofstream(partial) << "x";
  write_blob_file_atomically(dir.path(), hash, data);
  EXPECT_TRUE(is_partial_blob_file_name(partial.filename().string()));
  // Partial names are never valid blob hashes, so they cannot be confused with blobs.
  EXPECT_FALSE(is_valid_blobhash(partial.filename().string()));
  // Only the partial file is removed; the count returned is 1.
  EXPECT_EQ(remove_partial_blob_files(dir.path()), 1u);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{hash});
}

TEST_F(BlobTest, SendfileTransfersExactlyTheBlob) {
  // A blob as large as MAX_BLOB_SIZE, which is then sent whole.
  const auto big = pattern(MAX_BLOB_SIZE, 9);
  const auto big_hash = hash_of(big);
  write_blob_file_atomically(dir.path(), big_hash, big);
  auto file_blob = BlobFile::create(executors(), big_hash, dir.path());
  auto memory_blob = BlobBuffer::create(executors(), hash, 1000);
  memory_blob->get_blob_writer()->write(data);
  run(memory_blob->wait_stored());

  for (const auto& [blob, expected] : std::vector<std::pair<BlobPtr, Bytes>>{{file_blob, big}, {memory_blob, data}}) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    Bytes received(expected.size());
    // The reader is spawned before sendfile, so the client drains the socket while run() drives
    // the loop.
    auto reading = test::spawn(io, read_exactly(client, &received));
    const auto sent = run(blob->sendfile(server));
    EXPECT_EQ(sent, static_cast<std::int64_t>(expected.size()));
    while (!reading->done) io.run_one();
    EXPECT_EQ(received, expected);
  }

  // A peer that went away: the transfer reports -1 instead of failing.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  // The peer is gone before the transfer, so sendfile returns -1 instead of throwing.
  client.close();
  EXPECT_EQ(run(file_blob->sendfile(server)), -1);

  // Unverified and without bytes, so there is nothing to send.
  auto unverified = BlobBuffer::create(executors(), hash_of(pattern(2)));
  try {
    run(unverified->sendfile(server));
    FAIL();
  } catch (const error::IOError& e) {
    EXPECT_STREQ(e.what(), "blob files cannot be read");
  }
}

}  // namespace
}  // namespace vorn::blob

namespace vorn::blob {
namespace {

TEST(ChunkEncryptor, FailuresAndEarlyStopsLeaveNoTemporaryFiles) {
  test::TempDir dir{"vorn_chunks"};
  const Bytes key(16, 3);
  // Three chunks of 300000 bytes; chunk i starts at i * 300000 and has a 16-byte iv of value i.
  const auto plaintext = pattern(3 * 300000, 4);
  auto jobs = [] {
    std::vector<ChunkJob> list;
    for (std::uint64_t i = 0; i < 3; ++i) list.push_back({i * 300000, 300000, Bytes(16, static_cast<std::uint8_t>(i))});
    return list;
  };
  {
    ChunkEncryptor encryptor(dir.path(), key, jobs(), memory_source(plaintext));
    for (std::uint64_t i = 0; i < 3; ++i) {
      // Chunks come back in job order, each in a temporary file that the caller removes.
      auto chunk = encryptor.next();
      ASSERT_TRUE(chunk);
      const auto bytes = read_file_bytes(chunk->temporary_file, MAX_BLOB_SIZE);
      const Bytes part(plaintext.begin() + static_cast<std::ptrdiff_t>(i * 300000),
                       plaintext.begin() + static_cast<std::ptrdiff_t>((i + 1) * 300000));
      EXPECT_EQ(bytes, encrypt_blob_bytes(key, Bytes(16, static_cast<std::uint8_t>(i)), part).ciphertext);
      EXPECT_EQ(chunk->blob_hash, hash_of(bytes));
      EXPECT_EQ(chunk->length, bytes.size());
      fs::remove(chunk->temporary_file);
    }
    EXPECT_FALSE(encryptor.next());
  }
  {
    // A source that fails in the second chunk: the failure reaches the reader, in order.
    auto failing = [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
      // 400000 falls within the second chunk, which covers 300000 to 599999.
      if (offset >= 400000) throw error::IOError("disk on fire");
      memory_source(plaintext)(offset, out, size);
    };
    ChunkEncryptor encryptor(dir.path(), key, jobs(), failing);
    // The first chunk may or may not be finished before the failure stops the threads.
    try {
      // The first chunk may or may not come back before the failure stops the threads.
      auto first = encryptor.next();
      ASSERT_TRUE(first);
      fs::remove(first->temporary_file);
    } catch (const error::IOError& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    // The failure is always seen by the reader, at the latest on the next call.
    EXPECT_THROW(encryptor.next(), error::IOError);
  }
  {
    // Dropped before anything was taken.
    ChunkEncryptor encryptor(dir.path(), key, jobs(), memory_source(plaintext));
  }
  // An encryptor that failed or was dropped removes its own temporary files, so nothing is left.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A 5-byte key is refused at construction with ValueError.
  EXPECT_THROW(ChunkEncryptor(dir.path(), Bytes(5, 1), jobs(), memory_source(plaintext)), error::ValueError);
}

}  // namespace
}  // namespace vorn::blob
