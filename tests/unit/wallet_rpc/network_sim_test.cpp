// Network and its sessions against the simulated wallet server (tests/sim/wallet_server.py),
// started as child processes on loopback ports.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "conf/known_hubs.h"
#include "error/errors.h"
#include "utils/base58.h"
#include "utils/exceptions.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "wallet/rpc/client_session.h"
#include "wallet/rpc/network.h"
#include "wallet_rpc/wallet_server_sim.h"

namespace vorn::wallet::rpc {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using testing::WalletServerSim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// VORN_TEST_LOG=1 shows the client's log lines.
[[maybe_unused]] const bool kLogging = [] {
  if (!std::getenv("VORN_TEST_LOG")) return false;
  log::Options options;
  options.verbose = true;
  log::configure(options);
  return true;
}();

constexpr int kUS = 236;
constexpr int kCA = 40;

struct Result {
  bool done = false;
  json value;
  std::exception_ptr error;

  std::string error_text() const { return error ? utils::describe(error) : ""; }
  template <typename E>
  bool failed_with() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

// Independent of the simulator's Python: the chain's hashes as a client computes them.
Bytes double_sha256(const Bytes& data) {
  auto once = utils::sha256(std::span<const std::uint8_t>(data));
  auto twice = utils::sha256(std::span<const std::uint8_t>(once));
  return Bytes(twice.begin(), twice.end());
}

bool meets_target(const Bytes& header) {
  const Bytes block_hash = double_sha256(header);
  const auto h = utils::sha512(std::span<const std::uint8_t>(block_hash));
  const auto left = utils::ripemd160(std::span<const std::uint8_t>(h.data(), 32));
  const auto right = utils::ripemd160(std::span<const std::uint8_t>(h.data() + 32, 32));
  Bytes joined(left.begin(), left.end());
  joined.insert(joined.end(), right.begin(), right.end());
  Bytes proof = double_sha256(joined);
  std::reverse(proof.begin(), proof.end());  // big-endian form of the little-endian number
  const std::uint32_t bits = header[104] | header[105] << 8 | header[106] << 16 | std::uint32_t(header[107]) << 24;
  const std::size_t size = bits >> 24;
  Bytes target(32, 0);
  for (std::size_t i = 0; i < 3 && size >= 3 && size <= 32; ++i)
    target[32 - size + i] = static_cast<std::uint8_t>((bits & 0x7fffff) >> (8 * (2 - i)));
  return proof <= target;
}

Bytes header_at(const Bytes& headers, std::size_t height) {
  return Bytes(headers.begin() + height * 112, headers.begin() + (height + 1) * 112);
}

// The merkle root that a proof gives for a transaction, in display hex.
std::string merkle_root(const std::string& txid, const json& proof) {
  Bytes hash = utils::hex_decode(txid);
  std::reverse(hash.begin(), hash.end());
  const auto position = proof["pos"].get<std::uint64_t>();
  std::size_t i = 0;
  for (const auto& branch : proof["merkle"]) {
    Bytes other = utils::hex_decode(branch.get<std::string>());
    std::reverse(other.begin(), other.end());
    Bytes joined = (position >> i) & 1 ? other : hash;
    const Bytes& second = (position >> i) & 1 ? hash : other;
    joined.insert(joined.end(), second.begin(), second.end());
    hash = double_sha256(joined);
    ++i;
  }
  std::reverse(hash.begin(), hash.end());
  return utils::hex_encode(hash);
}

std::string merkle_root_of_header(const Bytes& header) {
  Bytes root(header.begin() + 36, header.begin() + 68);
  std::reverse(root.begin(), root.end());
  return utils::hex_encode(root);
}

class NetworkSimTest : public ::testing::Test {
 protected:
  asio::io_context io;

  // Stops the network when the test's locals go, before the simulators it talks to.
  struct Running {
    NetworkSimTest& test;
    Network& network;
    ~Running() { test.stop(network); }
  };

  static conf::Server at(const WalletServerSim& sim, std::string host = "127.0.0.1") { return {host, sim.port()}; }

  NetworkOptions options(std::vector<conf::Server> servers) {
    NetworkOptions o;
    o.explicit_servers = std::move(servers);
    o.probe_timeout = 0.5;
    o.connect_timeout = 2;
    o.version_timeout = 2;
    o.min_reconnect_delay = 0.2;
    o.max_reconnect_delay = 1;
    o.hub_timeout = 5;
    o.keepalive_idle = 600;
    return o;
  }

  [[nodiscard]] std::unique_ptr<Running> start(Network& network) {
    network.start();
    return std::unique_ptr<Running>(new Running{*this, network});
  }

  void stop(Network& network) {
    bool stopped = false;
    asio::co_spawn(io, network.stop(), [&](std::exception_ptr) { stopped = true; });
    EXPECT_TRUE(run_until([&] { return stopped; }));
  }

  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_one_for(5ms);
    }
  }

  template <typename T>
  std::shared_ptr<Result> spawn(asio::awaitable<T> task) {
    auto result = std::make_shared<Result>();
    asio::co_spawn(io, std::move(task), [result](std::exception_ptr error, T value) {
      result->done = true;
      result->error = error;
      if constexpr (std::is_same_v<T, json>) result->value = std::move(value);
    });
    return result;
  }
  json await(asio::awaitable<json> task) {
    auto result = spawn(std::move(task));
    if (!run_until([&] { return result->done; })) throw std::runtime_error("the call hung");
    if (result->error) std::rethrow_exception(result->error);
    return result->value;
  }
  std::shared_ptr<ClientSession> connect_to_fastest(Network& network) {
    std::shared_ptr<ClientSession> session;
    bool done = false;
    asio::co_spawn(io, network.connect_to_fastest(), [&](std::exception_ptr error, std::shared_ptr<ClientSession> s) {
      EXPECT_FALSE(error) << utils::describe(error);
      session = std::move(s);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    return session;
  }
  std::vector<SpvServer> fastest(Network& network) {
    std::vector<SpvServer> servers;
    bool done = false;
    asio::co_spawn(io, network.get_n_fastest_spvs(), [&](std::exception_ptr error, std::vector<SpvServer> s) {
      EXPECT_FALSE(error) << utils::describe(error);
      servers = std::move(s);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    return servers;
  }
  // Counts the connections the network reports.
  std::shared_ptr<std::vector<std::string>> record_connections(Network& network) {
    auto connections = std::make_shared<std::vector<std::string>>();
    network.on_connected().listen([connections](const std::string& server) { connections->push_back(server); });
    return connections;
  }

  static std::string address_of(WalletServerSim& sim, const std::string& key_hash_hex) {
    json args = json::array();
    args.push_back(key_hash_hex);
    return sim.call("sim.address", args).get<std::string>();
  }
};

// With explicit servers, only they are probed; the pong tells height, tip, the address
// seen and the country, which is kept with the known hub. Connecting checks the version,
// then the set-up calls fill the features and the remote height.
TEST_F(NetworkSimTest, DiscoveryPingAndConnect) {
  WalletServerSim chosen({"--height", "5", "--country", std::to_string(kUS)});
  WalletServerSim other;
  conf::KnownHubsList hubs;
  hubs.set("localhost:" + std::to_string(chosen.port()), json::object());
  hubs.set("127.0.0.1:" + std::to_string(other.port()), json::object());
  NetworkOptions o = options({at(chosen, "localhost")});
  o.default_servers = {at(other)};
  o.known_hubs = &hubs;
  Network network(io.get_executor(), o);

  auto servers = fastest(network);
  ASSERT_EQ(servers.size(), 1u);
  const SpvServer& spv = servers[0];
  EXPECT_EQ(spv.server, at(chosen, "localhost"));
  EXPECT_EQ(spv.address, "127.0.0.1");
  ASSERT_TRUE(spv.pong);
  EXPECT_TRUE(spv.pong->available);
  EXPECT_EQ(spv.pong->height, 5u);
  EXPECT_EQ(spv.pong->tip_hex(), chosen.call("sim.tip")["hash"]);
  EXPECT_EQ(spv.pong->ip_address(), "127.0.0.1");
  EXPECT_EQ(spv.pong->country_name(), "US");
  EXPECT_EQ(chosen.call("sim.stats")["pings"], 1);
  EXPECT_EQ(other.call("sim.stats")["pings"], 0);  // neither the default list nor the known hubs
  EXPECT_EQ((*hubs.details(at(chosen, "localhost")))["country"], "US");

  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return !connections->empty(); }));
  EXPECT_EQ(*connections, std::vector<std::string>{"localhost:" + std::to_string(chosen.port())});
  EXPECT_TRUE(network.is_connected());
  EXPECT_EQ(network.remote_height(), 5);
  EXPECT_EQ(network.server_features()["description"], "wallet simulator");
  auto session = network.client();
  EXPECT_TRUE(session->available());
  EXPECT_TRUE(session->connection_latency());
  EXPECT_EQ(session->timeout(), 5.0);
  const json requests = chosen.call("sim.stats")["requests"];
  for (const char* method : {"server.version", "server.features", "server.peers.subscribe",
                             "blockchain.headers.subscribe"})
    EXPECT_EQ(requests[method], 1) << method;
}

// A session is not ready for callers until its header subscription has answered: the
// height and the tip are what a caller needs first.
TEST_F(NetworkSimTest, ConnectedOnlyOnceTheHeaderSubscriptionAnswered) {
  WalletServerSim sim({"--height", "3"});
  sim.call("sim.fault", json::array({"delay", {{"blockchain.headers.subscribe", 1.0}}}));
  Network network(io.get_executor(), options({at(sim)}));
  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return network.client() != nullptr; }));
  EXPECT_FALSE(network.is_connected());
  EXPECT_FALSE(network.remote_height());
  ASSERT_TRUE(run_until([&] { return !connections->empty(); }));
  EXPECT_TRUE(network.is_connected());
  EXPECT_EQ(network.remote_height(), 3);
}

TEST_F(NetworkSimTest, VersionCheck) {
  WalletServerSim sim;
  Network network(io.get_executor(), options({at(sim)}));
  const std::pair<const char*, bool> cases[] = {{"0.64.9", false}, {"0.65.0", true}, {"0.113.0", true},
                                                {"0.65", false},   {"junk", false}};
  for (const auto& [version, used] : cases) {
    sim.call("sim.set", json::array({"version", version}));
    auto session = connect_to_fastest(network);
    EXPECT_EQ(session != nullptr, used) << version;
    if (session) session->abort();
  }
}

// Servers are tried fastest first; one that says it takes no connections is not tried.
TEST_F(NetworkSimTest, ProbeOrderAndAvailability) {
  WalletServerSim medium({"--pong-delay", "0.15"});
  WalletServerSim fast({"--pong-delay", "0.05"});
  WalletServerSim slow({"--pong-delay", "0.25"});
  WalletServerSim closed({"--unavailable"});
  Network network(io.get_executor(), options({at(medium), at(fast), at(slow), at(closed)}));
  auto servers = fastest(network);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].server, at(fast));
  EXPECT_EQ(servers[1].server, at(medium));
  EXPECT_EQ(servers[2].server, at(slow));
  auto session = connect_to_fastest(network);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server(), at(fast));
  session->abort();
}

// With a jurisdiction, only servers whose pong reports it are used: a faster server
// elsewhere is skipped, and servers that never answer the ping are not taken as the
// random fallback.
TEST_F(NetworkSimTest, Jurisdiction) {
  WalletServerSim us({"--country", std::to_string(kUS), "--pong-delay", "0.1"});
  WalletServerSim ca({"--country", std::to_string(kCA)});
  WalletServerSim mute({"--no-pong", "--country", std::to_string(kUS)});
  struct Case {
    const char* name;
    std::vector<conf::Server> servers;
    std::optional<std::string> jurisdiction;
    std::optional<conf::Server> used;
  };
  const Case cases[] = {
      {"fastest without jurisdiction", {at(us), at(ca)}, std::nullopt, at(ca)},
      {"only the US one with jurisdiction US", {at(us), at(ca)}, "US", at(us)},
      {"nothing in that jurisdiction", {at(ca)}, "US", std::nullopt},
      {"fallback without a pong", {at(mute)}, std::nullopt, at(mute)},
      {"no fallback with a jurisdiction", {at(mute)}, "US", std::nullopt},
  };
  for (const auto& c : cases) {
    conf::KnownHubsList hubs;
    NetworkOptions o = options(c.servers);
    o.jurisdiction = c.jurisdiction;
    o.known_hubs = &hubs;
    Network network(io.get_executor(), o);
    auto session = connect_to_fastest(network);
    ASSERT_EQ(session != nullptr, c.used.has_value()) << c.name;
    if (session) {
      EXPECT_EQ(session->server(), *c.used) << c.name;
      session->abort();
    }
    if (std::string(c.name) == "fallback without a pong") {
      EXPECT_TRUE(hubs.contains(at(mute)));  // remembered
    }
  }
}

// The server drops the connection, then goes away and comes back on the same port: the
// network reconnects each time, and a call made while it is gone waits and then runs.
TEST_F(NetworkSimTest, ReconnectsAfterDropAndRestart) {
  WalletServerSim sim({"--height", "2"});
  Network network(io.get_executor(), options({at(sim)}));
  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return connections->size() == 1; }));

  EXPECT_EQ(sim.call("sim.drop_connections"), 1);
  ASSERT_TRUE(run_until([&] { return !network.is_connected(); }));
  ASSERT_TRUE(run_until([&] { return connections->size() == 2; }));
  EXPECT_TRUE(network.is_connected());

  sim.stop();
  ASSERT_TRUE(run_until([&] { return !network.is_connected(); }));
  auto plain = spawn(network.get_history("mh5CE8Nbj38iND267s4XnvhSmhDW7yWc6Q"));
  ASSERT_TRUE(run_until([&] { return plain->done; }));
  EXPECT_TRUE(plain->failed_with<ConnectionError>()) << plain->error_text();

  auto call = [&network]() { return network.get_headers(0, 3); };
  auto waiting = spawn(network.retriable_call(call));
  run_for(700ms);
  EXPECT_FALSE(waiting->done);

  sim.restart();
  ASSERT_TRUE(run_until([&] { return waiting->done; }));
  ASSERT_FALSE(waiting->error) << waiting->error_text();
  EXPECT_EQ(waiting->value["count"], 3);
  EXPECT_EQ(connections->size(), 3u);
}

// With nothing else to send, the keepalive pings the server; a server that stops
// answering loses the connection, and it comes back once the server answers again.
TEST_F(NetworkSimTest, Keepalive) {
  WalletServerSim sim;
  NetworkOptions o = options({at(sim)});
  o.keepalive_idle = 0.3;
  o.keepalive_timeout = 0.5;
  Network network(io.get_executor(), o);
  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return connections->size() == 1; }));
  int pings = 0;
  for (int i = 0; i < 60 && pings < 2; ++i) {
    run_for(100ms);
    pings = sim.call("sim.stats")["requests"].value("server.ping", 0);
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(network.is_connected());

  sim.call("sim.fault", json::array({"silent", true}));
  ASSERT_TRUE(run_until([&] { return !network.is_connected(); }));
  sim.call("sim.fault", json::array({"silent", false}));
  ASSERT_TRUE(run_until([&] { return connections->size() == 2; }));
}

// Header, address and hub notifications reach their streams in the order they were sent.
TEST_F(NetworkSimTest, NotificationsInOrder) {
  WalletServerSim sim({"--height", "1"});
  Network network(io.get_executor(), options({at(sim)}));
  auto connections = record_connections(network);
  std::vector<std::int64_t> heights;
  std::vector<json> statuses;
  std::vector<json> hub_lists;
  network.on_header().listen([&](const json& args) { heights.push_back(args[0]["height"].get<std::int64_t>()); });
  network.on_status().listen([&](const json& args) { statuses.push_back(args); });
  network.on_hub().listen([&](const json& args) { hub_lists.push_back(args); });
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return connections->size() == 1; }));

  const std::string address = address_of(sim, std::string(40, '1'));
  EXPECT_EQ(await(network.subscribe_address({address})), json::array({nullptr}));
  for (int i = 0; i < 3; ++i) sim.call("sim.mine");
  const std::string txid = sim.call("sim.fund", json::array({address, 100000000})).get<std::string>();
  sim.call("sim.mine", json::array({2}));
  sim.call("sim.notify_hubs", json::array({json::array({"127.0.0.1:1", "junk", "127.0.0.2:2"})}));
  ASSERT_TRUE(run_until([&] { return !hub_lists.empty(); }));

  EXPECT_EQ(heights, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(network.remote_height(), 7);
  ASSERT_EQ(statuses.size(), 1u);
  const std::string history = txid + ":5:";
  EXPECT_EQ(statuses[0], json::array({address, utils::hex_encode(utils::sha256(history))}));
  EXPECT_TRUE(network.known_hubs().contains({"127.0.0.1", 1}));
  EXPECT_TRUE(network.known_hubs().contains({"127.0.0.2", 2}));
  EXPECT_EQ(network.known_hubs().size(), 2u);

  // A reorganisation that leaves the transaction out of the new blocks: one header for
  // the new tip, and the address's history back to the mempool.
  const json reorganised = sim.call("sim.reorg", json::array({3, 4, false}));
  EXPECT_EQ(reorganised["height"], 8);
  ASSERT_TRUE(run_until([&] { return statuses.size() == 2; }));
  EXPECT_EQ(heights.back(), 8);
  EXPECT_EQ(heights.size(), 7u);
  const std::string unconfirmed = txid + ":0:";
  EXPECT_EQ(statuses[1], json::array({address, utils::hex_encode(utils::sha256(unconfirmed))}));
  EXPECT_EQ(await(network.get_history(address)), json::array({{{"tx_hash", txid}, {"height", 0}}}));
}

// One operation per server method, each answer checked the way the wallet will check it.
TEST_F(NetworkSimTest, Operations) {
  WalletServerSim sim({"--height", "3"});
  Network network(io.get_executor(), options({at(sim)}));
  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return connections->size() == 1; }));

  const std::string address = address_of(sim, std::string(40, 'a'));
  const std::string txid = sim.call("sim.fund", json::array({address, 250000000})).get<std::string>();
  const json history = await(network.get_history(address));
  ASSERT_EQ(history, json::array({{{"tx_hash", txid}, {"height", 4}}}));

  // Headers: linked, each with a valid proof of work; the compressed form says as much.
  const json headers = await(network.get_headers(0, 100));
  EXPECT_EQ(headers["count"], 5);
  const Bytes raw = utils::hex_decode(headers["hex"].get<std::string>());
  ASSERT_EQ(raw.size(), 5u * 112);
  for (std::size_t h = 0; h < 5; ++h) {
    EXPECT_TRUE(meets_target(header_at(raw, h))) << h;
    if (h > 0) {
      EXPECT_EQ(Bytes(raw.begin() + h * 112 + 4, raw.begin() + h * 112 + 36), double_sha256(header_at(raw, h - 1)));
    }
  }
  const json compressed = await(network.get_headers(0, 100, true));
  EXPECT_EQ(compressed["count"], 5);
  EXPECT_FALSE(compressed["base64"].get<std::string>().empty());

  // Transactions and their merkle proofs against the header's root.
  const json info = await(network.get_transaction_and_merkle(txid));
  EXPECT_EQ(utils::hex_encode(double_sha256(utils::hex_decode(info[0].get<std::string>()))).size(), 64u);
  EXPECT_EQ(merkle_root(txid, info[1]), merkle_root_of_header(header_at(raw, 4)));
  const json proof = await(network.get_merkle(txid, 4));
  EXPECT_EQ(proof, info[1]);
  const json batch = await(network.get_transaction_batch({txid}));
  EXPECT_EQ(batch[txid], info);

  // Broadcasting: the server's answer, or its refusal as an RPCError.
  auto refused = spawn(network.broadcast("00"));
  ASSERT_TRUE(run_until([&] { return refused->done; }));
  EXPECT_TRUE(refused->failed_with<RPCError>());
  EXPECT_TRUE(network.is_connected());

  // Claim methods give the server's base64 answers as they are.
  sim.call("sim.canned", json::array({"blockchain.claimtrie.resolve", "CgA="}));
  sim.call("sim.canned", json::array({"blockchain.claimtrie.getclaimbyid", "EgA=", json::array({"ab"})}));
  EXPECT_EQ(await(network.resolve({"vorn://one"})), "CgA=");
  EXPECT_EQ(await(network.get_claim_by_id("ab")), "EgA=");
  EXPECT_EQ(await(network.get_claim_by_id("cd")), "");
  EXPECT_EQ(await(network.claim_search({{"name", "one"}})), "");
  EXPECT_EQ(await(network.unsubscribe_address(address)), false);
  EXPECT_EQ(await(network.get_server_features())["payment_address"], "");

  // Support sums go over HTTP to the given URL.
  sim.call("sim.canned", json::array({"support_sum", {{"total", "1.5"}}}));
  const json sum =
      await(network.sum_supports("http://127.0.0.1:" + std::to_string(sim.port()) + "/", {{"claim_id", "ab"}}));
  EXPECT_EQ(sum, json({{"total", "1.5"}}));

  // Faults a wallet must catch: a wrong merkle branch and a header without proof of work.
  sim.call("sim.fault", json::array({"wrong_merkle", true}));
  EXPECT_NE(merkle_root(txid, await(network.get_merkle(txid, 4))), merkle_root_of_header(header_at(raw, 4)));
  sim.call("sim.fault", json::array({"bad_pow", 1}));
  sim.call("sim.mine");
  const json tip = await(network.get_headers(5, 1));
  EXPECT_FALSE(meets_target(utils::hex_decode(tip["hex"].get<std::string>())));
}

// Lines that break the transport end the connection; the network reconnects. A slow
// answer from a silent server times out without ending it.
TEST_F(NetworkSimTest, ServerFaults) {
  WalletServerSim sim;
  NetworkOptions o = options({at(sim)});
  o.max_message_size = 1000;
  o.hub_timeout = 0.5;
  Network network(io.get_executor(), o);
  auto connections = record_connections(network);
  auto running = start(network);
  ASSERT_TRUE(run_until([&] { return connections->size() == 1; }));
  const std::string address = address_of(sim, std::string(40, 'b'));

  struct Case {
    const char* fault;
    json value;
    bool reconnects;
  };
  const Case cases[] = {
      {"oversized", "blockchain.address.get_history", true},
      {"invalid_json", "blockchain.address.get_history", true},
      {"drop_on", "blockchain.address.get_history", true},
      {"delay", {{"blockchain.address.get_history", 1.0}}, false},
  };
  sim.call("sim.fault", json::array({"oversized_size", 5000}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto before = connections->size();
    sim.call("sim.fault", json::array({c.fault, c.value}));
    auto call = spawn(network.get_history(address));
    ASSERT_TRUE(run_until([&] { return call->done; }));
    sim.call("sim.fault", json::array({c.fault, false}));
    EXPECT_TRUE(call->failed_with<TimeoutError>() || call->failed_with<ConnectionError>()) << call->error_text();
    if (c.reconnects) {
      ASSERT_TRUE(run_until([&] { return connections->size() == before + 1 && network.is_connected(); }));
    } else {
      EXPECT_TRUE(network.is_connected());
      EXPECT_EQ(connections->size(), before);
    }
    EXPECT_EQ(await(network.get_history(address)), json::array());
  }

  // An address subscription that times out takes the connection down with it. Silence is what
  // times a request out, so the late answers to the delayed requests above must have arrived
  // first: one landing during the subscription would restart its silence.
  run_for(1500ms);
  const auto before = connections->size();
  sim.call("sim.fault", json::array({"delay", {{"blockchain.address.subscribe", 1.0}}}));
  auto subscription = spawn(network.subscribe_address({address}));
  ASSERT_TRUE(run_until([&] { return subscription->done; }));
  sim.call("sim.fault", json::array({"delay", false}));
  EXPECT_TRUE(utils::is_cancellation(subscription->error)) << subscription->error_text();
  ASSERT_TRUE(run_until([&] { return connections->size() == before + 1; }));
}

}  // namespace
}  // namespace vorn::wallet::rpc
