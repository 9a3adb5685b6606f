// The get flow over real sockets: a holder serves streams, the client's file manager resolves
// claim URLs through a scripted wallet, pays for priced ones, downloads and saves. The
// wallet is scripted here; the real wallet's resolve and purchases are shown against the
// wallet-server simulator in the wallet's own tests.
#include <gtest/gtest.h>

#include <csignal>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "crypto/network.h"
#include "peer_support.h"
#include "schema/claim.h"
#include "stream/file_manager.h"
#include "utils/log.h"
#include "stream/stream_manager.h"
#include "wallet/wallet_test_support.h"

namespace vorn::stream {
namespace {

using namespace test_support;

// Answers resolve from a table; purchases are transactions of their own, counted.
class ScriptedWallet final : public GetFlowWallet {
 public:
  // Resolve answers keyed by the exact URL string. The fixture's claim() fills it, and a later
  // entry for the same URL replaces the earlier one.
  std::map<std::string, wallet::ResolveAnswer> answers;
  std::function<void()> purchase_fault;  // throws to refuse a purchase
  // Counts every resolve call, including those for URLs with no answer. Tests use it to tell
  // whether concurrent gets shared one run.
  int resolves = 0;
  // Transaction ids in call order. Tests compare broadcast and released against built to see
  // whether each purchase was sent or given back.
  std::vector<std::string> built, broadcast, released;

  const crypto::Network& network() const override { return crypto::kRegTest; }
  Awaitable<std::map<std::string, wallet::ResolveAnswer>> resolve(std::string url) override {
    ++resolves;
    std::map<std::string, wallet::ResolveAnswer> result;
    // A URL with no entry gives an empty map rather than an error, so reporting the failure is
    // left to the file manager.
    if (auto found = answers.find(url); found != answers.end()) result.emplace(url, found->second);
    co_return result;
  }
  Awaitable<wallet::Transaction> create_purchase_transaction(const wallet::Output& claim) override {
    // The fault runs before any output is made, so a refused purchase adds nothing to built.
    if (purchase_fault) purchase_fault();
    std::vector<wallet::Output> outputs;
    // Every purchase pays one coin to the same fixed test key; the tests only follow the
    // transaction ids.
    outputs.push_back(wallet::Output::pay_pubkey_hash(wallet::COIN, wallet::testing::pubkey_hash_of(wallet::testing::key(9))));
    // The seed grows with each purchase (10 for the first, 11 for the second), so successive
    // purchases get different seeds.
    wallet::Transaction tx = wallet::testing::funding_tx(std::move(outputs), static_cast<std::uint8_t>(10 + built.size()));
    built.push_back(tx.id());
    co_return tx;
  }
  Awaitable<void> broadcast_or_release(const wallet::Transaction& tx) override {
    broadcast.push_back(tx.id());
    co_return;
  }
  Awaitable<void> release(const wallet::Transaction& tx) override {
    released.push_back(tx.id());
    co_return;
  }
};

// Each test gets a fresh holder and client peer on loopback, a scripted wallet, and a file manager
// over the client's stream registry.
class FileManagerTest : public ::testing::Test {
 protected:
  FileManagerTest() {
    // Ignoring SIGPIPE means a write to a socket the other side has closed fails with an error
    // instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("VORN_TEST_LOG")) log::configure({.console = true, .verbose = true});
    fs::create_directories(downloads);
    client.config.set("download_dir", json(downloads.string()));
    client.config.set("download_timeout", json(10.0));
    // The holder must serve first, because its port is known only once its server exists. The next
    // line gives that port to the client as its only fixed peer.
    holder.serve(io);
    client.config.set("fixed_peers", json::array({json::array({"127.0.0.1", holder.server->port()})}));
    streams = std::make_unique<StreamManager>(
        ManagedStream::Context{client.config, *client.manager, client.storage, pool.get_executor()});
    files = std::make_unique<FileManager>(*streams, &wallet);
    // start() runs to completion before any test body calls download_from_uri.
    test::run(io, files->start());
  }
  ~FileManagerTest() override {
    // Teardown runs in reverse order. The file manager stops and goes first because it was built
    // over a reference to the stream registry. Pending handlers then settle before the peers stop
    // and the pool joins.
    test::run(io, files->stop());
    files.reset();
    streams.reset();
    test::settle(io);
    for (auto* peer : {&holder, &client}) peer->stop(io);
    pool.join();
  }

  // A file published on the holder; its sd hash.
  std::string publish(const std::string& name, std::size_t size) {
    write_pattern_file(scratch / name, size);
    // The sd hash is dereferenced without a check, so publishing must yield one.
    return *holder.publish(io, scratch / name).sd_hash();
  }
  // The resolve answer for `url`: a stream claim for the sd hash, priced when fee_dewies > 0.
  std::shared_ptr<const wallet::Output> claim(const std::string& url, const std::string& name, const std::string& sd_hash,
                                              std::uint8_t seed, std::uint64_t fee_dewies = 0,
                                              const std::optional<std::string>& update_of = std::nullopt) {
    schema::Claim value;
    value.stream().source().set_sd_hash(sd_hash);
    value.stream().source().set_name(name);
    // A zero fee leaves the claim with no fee set, which makes the stream free to get.
    if (fee_dewies) {
      schema::Fee fee = value.stream().fee();
      fee.set_dewies(fee_dewies);
    }
    const auto pkh = wallet::testing::pubkey_hash_of(wallet::testing::key(seed));
    std::vector<wallet::Output> outputs;
    // With update_of, the output updates that claim id; otherwise it is a fresh claim of the name.
    if (update_of)
      outputs.push_back(wallet::Output::pay_update_claim_pubkey_hash(wallet::COIN, name, *update_of, value, pkh));
    else
      outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(wallet::COIN, name, value, pkh));
    // The seed also seeds the funding transaction, so claims made with different seeds get
    // different outpoints.
    wallet::Transaction tx = wallet::testing::funding_tx(std::move(outputs), seed);
    auto output = std::make_shared<const wallet::Output>(tx.outputs()[0]);
    wallet::ResolveAnswer answer;
    answer.output = output;
    // Replaces any answer already held for the URL, which is how a test moves a URL to an updated
    // claim.
    wallet.answers[url] = answer;
    return output;
  }
  std::shared_ptr<ManagedStream> get(const std::string& url, GetOptions options = {}) {
    // Gets save the file unless the caller set save_file explicitly.
    options.save_file = options.save_file.value_or(true);
    return test::run(io, files->download_from_uri(url, options));
  }
  // Waits for the save under way to finish.
  void saved(const std::shared_ptr<ManagedStream>& stream) {
    // A failed ASSERT here returns only from this helper, not from the calling test.
    ASSERT_TRUE(pump_until(io, [&] { return stream->finished_writing().is_set(); }));
  }

  // Members are built in declaration order, so io and pool exist before the peers that take them,
  // and downloads is made after scratch.
  asio::io_context io;
  asio::thread_pool pool{2};
  Peer holder{io, pool, "127.0.0.1"};
  Peer client{io, pool, "127.0.0.1"};
  test::TempDir scratch;
  fs::path downloads = scratch / "downloads";
  ScriptedWallet wallet;
  std::unique_ptr<StreamManager> streams;
  std::unique_ptr<FileManager> files;
};

TEST_F(FileManagerTest, FreeStreamIsDownloadedSavedAndReusedWithoutPaying) {
  const std::string sd_hash = publish("movie.bin", 2 * 2097151 + 7);
  const auto output = claim("vorn://movie", "movie.bin", sd_hash, 1);

  // Two identical calls at once share one run.
  GetOptions options;
  options.save_file = true;
  // The && operator from awaitable_operators runs both downloads at once and resumes when both
  // finish, yielding a tuple. The manager and options are coroutine parameters, so the coroutine
  // frame holds them.
  auto both = test::run(io, [](FileManager& files, GetOptions options)
                                -> Awaitable<std::tuple<std::shared_ptr<ManagedStream>, std::shared_ptr<ManagedStream>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (files.download_from_uri("vorn://movie", options) &&
                        files.download_from_uri("vorn://movie", options));
  }(*files, options));
  EXPECT_EQ(std::get<0>(both), std::get<1>(both));
  // One resolve for two gets shows the second joined the first's run instead of starting its own.
  EXPECT_EQ(wallet.resolves, 1);
  auto stream = std::get<0>(both);
  saved(stream);
  EXPECT_EQ(read_file(*stream->full_path()), read_file(scratch / "movie.bin"));
  EXPECT_EQ(stream->full_path()->parent_path(), downloads);
  ASSERT_TRUE(stream->claim());
  EXPECT_EQ(stream->claim()->outpoint, output->id());
  EXPECT_EQ(streams->streams().size(), 1u);
  // A free claim builds no purchase.
  EXPECT_TRUE(wallet.built.empty());

  // Again: the same stream, nothing new, its file kept.
  EXPECT_EQ(get("vorn://movie"), stream);
  EXPECT_EQ(streams->streams().size(), 1u);
  std::vector<std::string> names;
  // Listing the folder checks that the second get wrote no second copy of the file.
  for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"movie.bin"});
}

TEST_F(FileManagerTest, PricedStreamIsPaidOnceAfterItStarts) {
  const std::string sd_hash = publish("paid.bin", 5000);
  auto output = claim("vorn://paid", "paid.bin", sd_hash, 2, 12345);
  auto stream = get("vorn://paid");
  saved(stream);
  ASSERT_EQ(wallet.built.size(), 1u);
  // Being equal to built means the single purchase was sent.
  EXPECT_EQ(wallet.broadcast, wallet.built);
  EXPECT_TRUE(wallet.released.empty());
  ASSERT_TRUE(stream->content_fee());
  std::optional<std::vector<std::uint8_t>> fee;
  // The content fee is kept per file row as raw transaction bytes. Parsing them back must give the
  // id of the purchase that was built.
  for (const auto& row : test::run(io, client.storage.get_files()))
    if (row.stream_hash == stream->descriptor()->stream_hash()) fee = row.content_fee;
  ASSERT_TRUE(fee);
  EXPECT_EQ(wallet::Transaction::from_raw(*fee).id(), wallet.built[0]);

  // Held already: nothing more to pay.
  EXPECT_EQ(get("vorn://paid"), stream);
  EXPECT_EQ(wallet.built.size(), 1u);
}

// Gets of one priced claim at once with different arguments do not share a run; only the
// first pays, the other finds the stream it registered.
TEST_F(FileManagerTest, ConcurrentGetsWithOtherArgumentsPayOnce) {
  const std::string sd_hash = publish("twice.bin", 5000);
  claim("vorn://twice", "twice.bin", sd_hash, 8, 12345);
  GetOptions plain, named;
  plain.save_file = true;
  named.file_name = "named.bin";
  auto both = test::run(io, [](FileManager& files, GetOptions one, GetOptions other)
                                -> Awaitable<std::tuple<std::shared_ptr<ManagedStream>, std::shared_ptr<ManagedStream>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (files.download_from_uri("vorn://twice", one) && files.download_from_uri("vorn://twice", other));
  }(*files, plain, named));
  EXPECT_EQ(std::get<0>(both), std::get<1>(both));
  // Two resolves show the gets did not share a run, yet only one purchase was built.
  EXPECT_EQ(wallet.resolves, 2);
  EXPECT_EQ(wallet.built.size(), 1u);
  EXPECT_EQ(wallet.broadcast, wallet.built);
  EXPECT_EQ(streams->streams().size(), 1u);
  saved(std::get<0>(both));
}

TEST_F(FileManagerTest, FailedGetsLeaveNoSourceAndNoReservedCoins) {
  // Funds short: nothing built, nothing registered.
  const std::string poor = publish("poor.bin", 3000);
  claim("vorn://poor", "poor.bin", poor, 3, 999);
  // The error reaches the caller from create_purchase_transaction, before any transaction exists.
  wallet.purchase_fault = [] { throw error::InsufficientFundsError(); };
  EXPECT_THROW(get("vorn://poor"), error::InsufficientFundsError);
  EXPECT_TRUE(streams->streams().empty());
  // Cleared so that the next purchase builds normally.
  wallet.purchase_fault = nullptr;

  // Built, but the stream never starts (its descriptor is nowhere): released, not sent.
  claim("vorn://gone", "gone.bin", std::string(96, 'e'), 4, 999);
  GetOptions quick;
  // A one-second timeout makes the sd blob lookup fail quickly instead of waiting the fixture's
  // ten seconds.
  quick.timeout = 1.0;
  EXPECT_THROW(get("vorn://gone", quick), error::DownloadSDTimeoutError);
  ASSERT_EQ(wallet.built.size(), 1u);
  EXPECT_EQ(wallet.released, wallet.built);
  EXPECT_TRUE(wallet.broadcast.empty());
  EXPECT_TRUE(streams->streams().empty());
}

TEST_F(FileManagerTest, ResolveProblemsAreTypedErrors) {
  // Both an empty hash and a short one count as having no usable source, as the expected messages
  // show.
  claim("vorn://nosource", "x.bin", "", 5);
  claim("vorn://shorthash", "x.bin", "abcd", 8);
  wallet::ResolveAnswer missing;
  // Only the code and message are filled in; the expected text below includes the message.
  missing.error = wallet::ResolveAnswer::Error{"NOT_FOUND", "vorn://nothing did not resolve to a claim", nullptr};
  wallet.answers["vorn://nothing"] = missing;
  struct Case {
    std::string url;
    std::string message;
  };
  // URL parse errors stand alone. Resolve failures wrap the inner message in "Failed to resolve
  // '...'.".
  for (const Case& c : {
           Case{"not a url", "Invalid VORN stream URL: 'not a url'"},
           Case{"vorn://@channel", "Invalid VORN stream URL: 'vorn://@channel'"},
           Case{"vorn://unknown", "Failed to resolve 'Failed to resolve stream at 'vorn://unknown''."},
           Case{"vorn://nothing",
                "Failed to resolve 'Failed to resolve stream at 'vorn://nothing': vorn://nothing did not resolve to a "
                "claim'."},
           Case{"vorn://nosource",
                "Failed to resolve 'There is nothing to download at vorn://nosource - Source is unknown or unset'."},
           Case{"vorn://shorthash",
                "Failed to resolve 'There is nothing to download at vorn://shorthash - Source is unknown or unset'."},
       }) {
    try {
      get(c.url);
      // Reached only if get did not throw. Exceptions not derived from error::Error escape the
      // loop and fail the test.
      ADD_FAILURE() << c.url;
    } catch (const error::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.url;
    }
  }
  // None of the failures registered a stream.
  EXPECT_TRUE(streams->streams().empty());
}

TEST_F(FileManagerTest, ClaimUpdateToNewContentReplacesTheOldStreamAndKeepsItsFile) {
  const std::string old_sd = publish("v1.bin", 4000);
  const auto original = claim("vorn://show", "v1.bin", old_sd, 6);
  auto old_stream = get("vorn://show");
  saved(old_stream);
  const fs::path old_file = *old_stream->full_path();

  const std::string new_sd = publish("v2.bin", 6000);
  // Seed 7 gives the update a different outpoint, and the original's claim id makes it an update
  // of the same claim.
  claim("vorn://show", "v2.bin", new_sd, 7, 0, original->claim_id());
  auto new_stream = get("vorn://show");
  saved(new_stream);
  EXPECT_NE(new_stream, old_stream);
  EXPECT_EQ(read_file(*new_stream->full_path()), read_file(scratch / "v2.bin"));
  ASSERT_EQ(streams->streams().size(), 1u);
  EXPECT_EQ(streams->streams()[0], new_stream);
  // The old file stays on disk, while the old sd blob loses its verified state and its stream
  // record is gone.
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_FALSE(test::run(io, client.manager->is_blob_verified(old_sd)));
  EXPECT_TRUE(test::run(io, client.storage.get_stream_hash_for_sd_hash(old_sd)) == std::nullopt);
}

// Names from claims and from callers become one plain file directly in the download folder,
// whatever they hold.
TEST_F(FileManagerTest, NamesFromClaimsAndCallersStayInTheDownloadFolder) {
  // The entries cover traversal, an absolute path, a separator, dot names, an empty name, a drive
  // prefix, an embedded NUL, an overlong name and a device name.
  const std::vector<std::string> names = {"../x",   "/tmp/vorn-absolute", "a/b", "..", ".", "", "C:\\x",
                                          std::string("a\0b", 3), std::string(300, 'n') + ".bin", "CON.txt"};
  std::size_t gets = 0;
  // The seed is incremented before use, so the twenty gets use seeds 21 to 40, each with its own
  // URL, source file and claim.
  std::uint8_t seed = 20;
  for (const bool from_caller : {false, true}) {
    for (const auto& name : names) {
      ++seed;
      SCOPED_TRACE((from_caller ? "caller name " : "claim name ") + testing::PrintToString(name));
      const std::string url = "vorn://name" + std::to_string(seed);
      // Each seed gives a different size, so a saved file can only match its own source.
      const std::string sd_hash = publish("source" + std::to_string(seed) + ".bin", 100 + seed);
      // When the caller supplies the name, the claim carries a plain one, so only the caller's
      // name is unusual.
      claim(url, from_caller ? "plain.bin" : name, sd_hash, seed);
      GetOptions options;
      if (from_caller) options.file_name = name;
      std::shared_ptr<ManagedStream> stream;
      try {
        stream = get(url, options);
      } catch (const error::Error& e) {
        // A name with nothing usable left may be refused; it must not be written elsewhere.
        ADD_FAILURE() << "refused " << (from_caller ? "caller" : "claim") << " name: " << e.what();
        // A refused name still fails the test, but it is skipped so it is not counted in gets.
        continue;
      }
      saved(stream);
      ++gets;
      ASSERT_TRUE(stream->full_path());
      EXPECT_EQ(stream->full_path()->parent_path(), downloads) << name;
      EXPECT_EQ(read_file(*stream->full_path()), read_file(scratch / ("source" + std::to_string(seed) + ".bin")));
    }
  }
  std::size_t files = 0;
  // Recursive iteration would also find any subfolder or file a name managed to create.
  for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_EQ(entry.path().parent_path(), downloads) << entry.path();
    // 255 bytes is the usual per-name limit of common file systems.
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    ++files;
  }
  // Exactly one file per successful get means no name made an extra file or overwrote another.
  EXPECT_EQ(files, gets);
  // None of the traversal targets from the list may exist outside the download folder.
  EXPECT_FALSE(fs::exists(scratch / "x"));
  EXPECT_FALSE(fs::exists("/tmp/vorn-absolute"));
  EXPECT_FALSE(fs::exists(scratch / "a"));
}

}  // namespace
}  // namespace vorn::stream
