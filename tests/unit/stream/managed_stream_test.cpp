// Managed streams over real loopback sockets: a holder's blob server, a client that saves the
// stream into its download folder and remembers it in its database.

#include "stream/managed_stream.h"
#include "utils/log.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "schema/claim.h"
#include "stream/peer_support.h"
#include "support/process.h"

namespace vorn::stream {
namespace {
using namespace test_support;

class ManagedStreamTest : public ::testing::Test {
 protected:
  ManagedStreamTest() {
    if (std::getenv("VORN_TEST_LOG")) log::configure({.console = true, .verbose = true});
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(downloads);
    client.config.set("download_dir", json(downloads.string()));
  }
  ~ManagedStreamTest() override {
    if (stream) stream->stop_tasks();
    stream.reset();
    test::settle(io);
    for (auto* peer : {&holder, &client}) peer->stop(io);
    pool.join();
  }

  // A holder serving a stream of `size` bytes, the client pointed at it alone.
  StreamDescriptor serve_stream(std::size_t size) {
    write_pattern_file(source, size);
    auto descriptor = holder.publish(io, source);
    holder.serve(io);
    client.config.set("fixed_peers", json::array({json::array({"127.0.0.1", holder.server->port()})}));
    client.config.set("components_to_skip", json::array({"dht"}));
    return descriptor;
  }
  std::shared_ptr<ManagedStream> make(const StreamDescriptor& descriptor, ManagedStreamOptions options = {}) {
    return ManagedStream::create({client.config, *client.manager, client.storage, pool.get_executor()},
                                 *descriptor.sd_hash(), std::move(options));
  }
  std::vector<std::string> file_row(const std::string& stream_hash) {
    auto files = test::run(io, client.storage.get_files());
    for (const auto& f : files)
      if (f.stream_hash == stream_hash)
        return {f.file_name.value_or("-"), f.download_directory.value_or("-"), f.status, std::to_string(f.saved_file)};
    return {};
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  Peer holder{io, pool, "127.0.0.1"};
  Peer client{io, pool, "127.0.0.1"};
  test::TempDir scratch;
  fs::path source = scratch / "movie.mp4";
  fs::path downloads = scratch / "downloads";
  std::shared_ptr<ManagedStream> stream;
};

TEST(NextFreeFileName, TakesTheFirstNameNotInTheFolder) {
  test::TempDir dir;
  EXPECT_EQ(next_free_file_name(dir.path(), "a.mp4"), "a.mp4");
  std::ofstream(dir / "a.mp4") << "x";
  EXPECT_EQ(next_free_file_name(dir.path(), "a.mp4"), "a_1.mp4");
  std::ofstream(dir / "a_1.mp4") << "x";
  EXPECT_EQ(next_free_file_name(dir.path(), "a.mp4"), "a_2.mp4");
  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(next_free_file_name(dir.path(), "plain"), "plain_1");
  std::ofstream(dir / "b.tar.gz") << "x";
  EXPECT_EQ(next_free_file_name(dir.path(), "b.tar.gz"), "b.tar_1.gz");
}

// Saved under the next free name beside a file of the same name, byte for byte, and remembered:
// name, folder, finished, saved.
TEST_F(ManagedStreamTest, SavesTheStreamAndRemembersIt) {
  const auto descriptor = serve_stream(2 * 2097151 + 1000);  // three content blobs
  std::ofstream(downloads / "movie.mp4") << "someone else's file";
  stream = make(descriptor);
  test::run(io, stream->save_file());
  ASSERT_TRUE(pump_until(io, [&] { return stream->finished_write_attempt().is_set(); }));
  EXPECT_TRUE(stream->finished_writing().is_set());
  EXPECT_EQ(stream->file_name(), "movie_1.mp4");
  EXPECT_EQ(test::run_process({"/usr/bin/cmp", source.string(), (downloads / "movie_1.mp4").string()}).status, 0);
  EXPECT_EQ(stream->status(), STATUS_FINISHED);
  EXPECT_EQ(stream->written_bytes(), fs::file_size(source));
  EXPECT_TRUE(stream->rowid().has_value());
  EXPECT_EQ(file_row(descriptor.stream_hash()),
            (std::vector<std::string>{"movie_1.mp4", downloads.string(), "finished", "1"}));
  // Nobody saving or streaming: the stream stops its downloader, keeping its status.
  EXPECT_TRUE(pump_until(io, [&] { return !stream->is_running_downloader(); }, 10));
  EXPECT_EQ(stream->status(), STATUS_FINISHED);
}

TEST_F(ManagedStreamTest, StartedWithoutSavingStopsWhenIdle) {
  const auto descriptor = serve_stream(1000);
  stream = make(descriptor);
  test::run(io, stream->start());
  EXPECT_EQ(stream->status(), STATUS_RUNNING);
  EXPECT_EQ(file_row(descriptor.stream_hash()), (std::vector<std::string>{"-", "-", "running", "0"}));
  EXPECT_TRUE(pump_until(io, [&] { return stream->status() == STATUS_STOPPED; }, 10));
  EXPECT_FALSE(stream->is_running_downloader());
  EXPECT_EQ(file_row(descriptor.stream_hash())[2], "stopped");
}

// A content blob nobody has: no partial file stays, the stream is stopped without a file name.
TEST_F(ManagedStreamTest, ASaveWhoseBlobNeverComesLeavesNothing) {
  const auto descriptor = serve_stream(2 * 2097151 + 1000);
  const auto missing = *descriptor.blobs()[1].blob_hash;
  test::run(io, holder.manager->delete_blobs({missing}));
  client.config.set("blob_download_timeout", json(0.3));
  stream = make(descriptor);
  test::run(io, stream->save_file());  // the first blob arrives: writing starts
  ASSERT_TRUE(pump_until(io, [&] { return stream->finished_write_attempt().is_set(); }, 30));
  EXPECT_FALSE(stream->finished_writing().is_set());
  EXPECT_FALSE(fs::exists(downloads / "movie.mp4"));
  EXPECT_EQ(stream->status(), STATUS_STOPPED);
  EXPECT_EQ(stream->download_directory(), std::nullopt);
  EXPECT_EQ(file_row(descriptor.stream_hash()), (std::vector<std::string>{"-", "-", "stopped", "0"}));
}

// Ranges read only the blobs holding them, through the cache; the body is the slice of the
// source, with zeros past its end up to the size the answer declares.
TEST_F(ManagedStreamTest, RangesReadOnlyTheirBlobs) {
  const auto descriptor = serve_stream(3 * 2097151 + 5);
  stream = make(descriptor);
  test::run(io, stream->start());
  const auto source_bytes = read_file(source);
  auto body_of = [&](std::optional<std::string> header) {
    const auto answer = stream->plan_range(header ? std::optional<std::string_view>(*header) : std::nullopt);
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    ManagedStream::BodyWriter write = [body](std::span<const std::uint8_t> bytes) -> Awaitable<void> {
      body->insert(body->end(), bytes.begin(), bytes.end());
      co_return;
    };
    test::run(io, stream->send_range(answer, write));
    return std::make_pair(answer, *body);
  };
  const auto [middle, middle_body] = body_of("bytes=4194302-4194401");
  EXPECT_EQ(middle.content_range(), "bytes 4194302-4194401/" + std::to_string(3 * 2097151 + 5 + 10));
  EXPECT_EQ(middle_body, std::vector<std::uint8_t>(source_bytes.begin() + 4194302, source_bytes.begin() + 4194402));
  // The body went out from the bytes in hand; the blob is stored meanwhile.
  ASSERT_TRUE(pump_until(io, [&] { return client.manager->get_blob(*descriptor.blobs()[2].blob_hash)->get_is_verified(); }));
  std::set<std::string> held;
  for (const auto& entry : fs::directory_iterator(client.dir / "blobfiles")) held.insert(entry.path().filename().string());
  EXPECT_EQ(held, (std::set<std::string>{*descriptor.sd_hash(), *descriptor.blobs()[2].blob_hash}));

  // The last bytes: the estimate passes the file's end by the last blob's padding, sent as zeros.
  const auto [tail, tail_body] = body_of("bytes=-20");
  auto expected = std::vector<std::uint8_t>(source_bytes.end() - 10, source_bytes.end());
  expected.resize(20, 0);
  EXPECT_EQ(tail_body, expected);
  EXPECT_FALSE(stream->streaming());

  // With the claim's size the body is the file's own end.
  storage::StoredContentClaim claimed;
  auto claim = std::make_shared<schema::Claim>();
  claim->stream().source().set_size(source_bytes.size());
  claimed.claim = claim;
  stream->set_claim(claimed);
  const auto [exact, exact_body] = body_of("bytes=-20");
  EXPECT_EQ(exact.content_range(), "bytes " + std::to_string(source_bytes.size() - 20) + "-" +
                                       std::to_string(source_bytes.size() - 1) + "/" +
                                       std::to_string(source_bytes.size()));
  EXPECT_EQ(exact_body, std::vector<std::uint8_t>(source_bytes.end() - 20, source_bytes.end()));
  claim->stream().source().set_size(source_bytes.size() - 100);
  EXPECT_THROW(stream->plan_range(std::nullopt), error::ValueError);
}

TEST_F(ManagedStreamTest, RefusesWhatItCannotDo) {
  const auto descriptor = serve_stream(1000);
  client.config.set("download_dir", json(""));
  stream = make(descriptor);
  try {
    test::run(io, stream->save_file());
    ADD_FAILURE();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "no directory to download to");
  }
  EXPECT_THROW(test::run(io, stream->update_status("paused")), error::ValueError);
  // A name from a caller never leaves the folder.
  test::run(io, stream->save_file("../../escape.bin", downloads.string()));
  ASSERT_TRUE(pump_until(io, [&] { return stream->finished_write_attempt().is_set(); }));
  EXPECT_TRUE(fs::exists(downloads / "escape.bin"));
  EXPECT_FALSE(fs::exists(scratch / "escape.bin"));
}

}  // namespace
}  // namespace vorn::stream
