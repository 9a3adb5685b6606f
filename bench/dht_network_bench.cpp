// Iterative value lookups across whole networks of DHT nodes in one process: how many findValue
// requests one lookup sends, how long it takes, and how often it finds a holder.
//
// BM_FindValueLoopback/N: N nodes on real UDP sockets, node i on its own loopback address
// (127.0.x.y), the system clock, default timeouts. Nodes join through one seed in batches. A node
// only takes a stranger that asked it something into its routing table after pinging it, and the
// ping queue waits MAYBE_PING_DELAY (five minutes) before it does; without that wait the seed
// would know nobody and every joiner would know only the seed. So after each join batch and after
// one forced refresh of every node, the bench pings each node's strangers itself (through the
// ping queue's maybe_ping), as the queues would have done five minutes later. Then a few nodes
// announce blobs and other nodes, none of them holding the announcement, look them up one at a
// time.
//
// BM_FindValueSimulated/P: 10,000 nodes on the in-memory datagram network in virtual time
// (ManualClock, 20 ms one-way latency, default 5 s RPC timeout), P % of them silent. Joining
// 10,000 nodes one by one and refreshing them all costs millions of simulated RPCs, so the
// routing tables are filled instead, through TreeRoutingTable::add_peer before the nodes start:
// for every bucket depth d (peers sharing exactly d leading bits with the node) up to K peers
// chosen at random from the nodes at that depth, which gives a node all of its closest peers
// plus K peers in each farther bucket, as a node that has refreshed every bucket would hold.
// Eviction probes during the fill answer at once, so full buckets keep their first peers. Nodes
// do not run the join loop, hourly refresh or ping queue. After the announcements, silent nodes
// drop every datagram to and from them. Each benchmark builds a fresh network (about 3 s).
// Real joins were measured: VORN_DHT_SIM_JOIN=2000 (2,000 nodes joining through one seed half a
// virtual second apart, then run to past everyone's first refresh) takes 55 s to build; 10,000
// nodes need five times the virtual time and more work per join, well past a few minutes.
//
// Counters per lookup (median and p95 over all lookups): rpcs (findValue requests the lookup
// sent, pages included, until it ended), rpcs_first (until the first holder arrived), ms / ms_p95
// (real time to the end of the lookup; for the simulation the real cost of simulating it),
// first_ms, virtual_ms / virtual_ms_p95 / virtual_first_ms (simulation only), success (fraction
// of lookups yielding at least one holder). The simulation also reports to_silent (mean requests
// per lookup sent to silent nodes, each waiting out the RPC timeout) and datagrams (median
// datagrams the searching node sent during the lookup, eviction pings included).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "dht/constants.h"
#include "dht/node.h"
#include "dht/peer.h"
#include "dht/protocol/iterative_find.h"
#include "dht/protocol/memory_transport.h"
#include "dht/protocol/routing_table.h"
#include "dht/protocol/udp_transport.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using dht::KademliaPeer;
using dht::Node;
using dht::PeerManager;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kBlobPort = 3333;
constexpr std::size_t kAnnouncers = 5;

// Only warnings and worse: thousands of nodes log their start and every announcement.
void quiet_logs() {
  for (const char* name : {"vorn.dht.node", "vorn.dht.protocol", "vorn.dht.iterative_find", "vorn.dht.routing_table",
                           "vorn.dht.transport", "vorn.dht.data_store"})
    log::get(name)->set_level(spdlog::level::warn);
}

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// One lookup and the figures over many

struct Lookup {
  bool done = false;
  std::size_t holders = 0;
  std::size_t rpcs = 0;
  std::size_t rpcs_first = 0;
  double ms = 0;
  double first_ms = 0;
  double virtual_ms = 0;
  double virtual_first_ms = 0;
  std::size_t to_silent = 0;
  std::size_t datagrams = 0;
  std::string error;
};

// Pulls every batch of holders until the finder ends; `clock` gives the virtual time.
utils::Awaitable<void> find_value(std::shared_ptr<dht::protocol::IterativeValueFinder> finder, utils::Clock* clock,
                                  std::shared_ptr<Lookup> out) {
  const auto started = SteadyClock::now();
  const double virtual_started = clock->monotonic();
  try {
    for (;;) {
      std::optional<dht::protocol::IterativeFinder::Batch> batch = co_await finder->next();
      if (!batch) break;
      if (out->holders == 0 && !batch->empty()) {
        out->rpcs_first = finder->probes_sent();
        out->first_ms = ms_since(started);
        out->virtual_first_ms = (clock->monotonic() - virtual_started) * 1000.0;
      }
      out->holders += batch->size();
    }
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  finder->aclose();
  out->rpcs = finder->probes_sent();
  out->ms = ms_since(started);
  out->virtual_ms = (clock->monotonic() - virtual_started) * 1000.0;
  out->done = true;
}

utils::Awaitable<void> announce(Node* node, std::string blob_hex, std::shared_ptr<std::optional<std::size_t>> stored) {
  try {
    std::vector<std::string> ids = co_await node->announce_blob(std::move(blob_hex));
    *stored = ids.size();
  } catch (const std::exception&) {
    *stored = 0;
  }
}

utils::Awaitable<void> refresh(Node* node, std::shared_ptr<bool> done) {
  try {
    co_await node->refresh_node(true);
  } catch (const std::exception&) {
  }
  *done = true;
}

// Nearest rank.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

template <typename F>
std::vector<double> column(const std::vector<Lookup>& lookups, F field, bool found_only = false) {
  std::vector<double> values;
  for (const auto& lookup : lookups)
    if (!found_only || lookup.holders > 0) values.push_back(static_cast<double>(field(lookup)));
  return values;
}

void report(benchmark::State& state, const std::vector<Lookup>& lookups, bool simulated) {
  const auto rpcs = column(lookups, [](const Lookup& l) { return l.rpcs; });
  const auto ms = column(lookups, [](const Lookup& l) { return l.ms; });
  state.counters["rpcs"] = percentile(rpcs, 0.5);
  state.counters["rpcs_p95"] = percentile(rpcs, 0.95);
  state.counters["rpcs_first"] = percentile(column(lookups, [](const Lookup& l) { return l.rpcs_first; }, true), 0.5);
  state.counters["ms"] = percentile(ms, 0.5);
  state.counters["ms_p95"] = percentile(ms, 0.95);
  state.counters["first_ms"] = percentile(column(lookups, [](const Lookup& l) { return l.first_ms; }, true), 0.5);
  const auto found = std::count_if(lookups.begin(), lookups.end(), [](const Lookup& l) { return l.holders > 0; });
  state.counters["success"] = lookups.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(lookups.size());
  state.counters["lookups"] = static_cast<double>(lookups.size());
  if (simulated) {
    const auto virtual_ms = column(lookups, [](const Lookup& l) { return l.virtual_ms; });
    state.counters["virtual_ms"] = percentile(virtual_ms, 0.5);
    state.counters["virtual_ms_p95"] = percentile(virtual_ms, 0.95);
    state.counters["virtual_first_ms"] =
        percentile(column(lookups, [](const Lookup& l) { return l.virtual_first_ms; }, true), 0.5);
    const auto to_silent = column(lookups, [](const Lookup& l) { return l.to_silent; });
    state.counters["to_silent"] =
        to_silent.empty() ? 0.0 : std::accumulate(to_silent.begin(), to_silent.end(), 0.0) / to_silent.size();
    state.counters["datagrams"] = percentile(column(lookups, [](const Lookup& l) { return l.datagrams; }), 0.5);
  }
  double total = 0;
  for (const auto& lookup : lookups) total += lookup.ms;
  state.SetIterationTime(total / 1000.0);
}

std::string blob_hex(std::size_t j) { return utils::hex_encode(dht::generate_id(1'000'000 + j)); }

// ---------------------------------------------------------------------------------------------
// Real UDP on loopback

// Lets the node's protocol see every datagram, and remembers who sent one, so the bench can ping
// the strangers as the ping queue would after its delay.
class Tap final : public dht::protocol::DatagramProtocol {
 public:
  explicit Tap(dht::protocol::DatagramProtocol& inner) : inner_(inner) {}
  void connection_made(std::shared_ptr<dht::protocol::DatagramTransport> transport) override {
    inner_.connection_made(std::move(transport));
  }
  void datagram_received(std::string data, std::string address, std::uint16_t port) override {
    sources.emplace(address, port);
    inner_.datagram_received(std::move(data), std::move(address), port);
  }
  void connection_lost() override { inner_.connection_lost(); }

  std::set<std::pair<std::string, std::uint16_t>> sources;

 private:
  dht::protocol::DatagramProtocol& inner_;
};

std::string loopback(std::size_t i) { return "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2); }

std::uint16_t free_port(asio::io_context& context, const std::string& address) {
  asio::ip::udp::socket probe(context, asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
  return probe.local_endpoint().port();
}

void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class LoopbackNetwork {
 public:
  explicit LoopbackNetwork(std::size_t n) {
    dht::ALLOW_LOCALHOST = true;
    taps.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string address = loopback(i);
      const std::uint16_t port = free_port(io, address);
      ports.push_back(port);
      dht::NodeOptions options;
      options.protocol.node_id = dht::generate_id();
      options.protocol.external_ip = address;
      options.protocol.udp_port = port;
      options.protocol.peer_port = kBlobPort;
      options.internal_udp_port = port;
      options.bind = [this, i](const std::string& interface, std::uint16_t bind_port,
                               dht::protocol::DatagramProtocol& protocol) {
        taps[i] = std::make_unique<Tap>(protocol);
        return std::shared_ptr<dht::protocol::DatagramTransport>(
            dht::protocol::UdpTransport::bind(io.get_executor(), interface, bind_port, *taps[i]));
      };
      managers.push_back(std::make_unique<PeerManager>(utils::system_clock()));
      nodes.push_back(
          std::make_unique<Node>(io.get_executor(), utils::system_clock(), *managers.back(), std::move(options)));
    }
  }

  ~LoopbackNetwork() {
    for (auto& node : nodes) node->stop();
    run_for(0.2);
    nodes.clear();
    dht::ALLOW_LOCALHOST = false;
  }

  void run_for(double seconds) {
    io.restart();
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  // Runs the loop until `done` holds or `seconds` pass; whether it holds.
  bool run_until(const std::function<bool()>& done, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (!done() && SteadyClock::now() < deadline) run_for(0.002);
    return done();
  }

  bool quiet(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i)
      if (nodes[i]->protocol().pending_requests() > 0) return false;
    return true;
  }

  // Pings every stranger that contacted a node and is not in its routing table yet, in waves so
  // no socket buffer overflows.
  void ping_strangers() {
    std::vector<std::pair<std::size_t, KademliaPeer>> pings;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!taps[i]) continue;
      for (const auto& [address, port] : taps[i]->sources) {
        const auto id = managers[i]->get_node_id_for_endpoint(address, port);
        if (id && nodes[i]->protocol().routing_table().get_peer(*id)) continue;
        pings.emplace_back(i, dht::make_kademlia_peer(std::nullopt, address, port));
      }
      taps[i]->sources.clear();
    }
    for (std::size_t start = 0; start < pings.size(); start += 64) {
      for (std::size_t k = start; k < std::min(pings.size(), start + 64); ++k)
        nodes[pings[k].first]->protocol().ping_queue().maybe_ping(pings[k].second);
      run_for(0.005);
    }
    run_until([&] { return quiet(0, nodes.size()); }, 10);
  }

  // Seed first, then batches joining through it; false when a batch misses the deadline.
  bool join(std::size_t batch = 32) {
    nodes[0]->start(loopback(0), {});
    run_for(0.01);
    bool all = true;
    for (std::size_t from = 1; from < nodes.size(); from += batch) {
      const std::size_t to = std::min(nodes.size(), from + batch);
      for (std::size_t i = from; i < to; ++i) nodes[i]->start(loopback(i), {{loopback(0), ports[0]}});
      all = run_until(
                [&] {
                  for (std::size_t i = from; i < to; ++i)
                    if (!nodes[i]->joined().is_set()) return false;
                  return quiet(from, to);
                },
                20) &&
            all;
      ping_strangers();
    }
    return all;
  }

  // One forced refresh of every node, `parallel` at a time.
  bool refresh_all(std::size_t parallel = 16) {
    bool all = true;
    for (std::size_t from = 0; from < nodes.size(); from += parallel) {
      std::vector<std::shared_ptr<bool>> done;
      for (std::size_t i = from; i < std::min(nodes.size(), from + parallel); ++i) {
        done.push_back(std::make_shared<bool>(false));
        asio::co_spawn(io, refresh(nodes[i].get(), done.back()), asio::detached);
      }
      all = run_until([&] { return std::all_of(done.begin(), done.end(), [](const auto& d) { return *d; }); }, 60) &&
            all;
    }
    return all;
  }

  asio::io_context io;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<Tap>> taps;
  std::vector<std::unique_ptr<PeerManager>> managers;
  std::vector<std::unique_ptr<Node>> nodes;
};

double mean_table_size(const std::vector<std::unique_ptr<Node>>& nodes) {
  double total = 0;
  for (const auto& node : nodes) total += static_cast<double>(node->protocol().routing_table().get_peers().size());
  return nodes.empty() ? 0 : total / static_cast<double>(nodes.size());
}

bool holds(Node& node, const std::string& blob) {
  return node.protocol().data_store().has_peers_for_blob(blob);
}

void BM_FindValueLoopback(benchmark::State& state) {
  quiet_logs();
  raise_file_limit();
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t lookups_wanted = 100;
  std::mt19937_64 random(42 + n);

  const auto build_started = SteadyClock::now();
  LoopbackNetwork net(n);
  const bool joined = net.join();
  net.refresh_all();
  net.ping_strangers();
  net.ping_strangers();
  const double build_s = ms_since(build_started) / 1000.0;
  std::size_t joined_nodes = 0;
  for (const auto& node : net.nodes) joined_nodes += node->joined().is_set() ? 1 : 0;

  // Announcers: distinct random nodes other than the seed.
  std::vector<std::size_t> announcers;
  while (announcers.size() < kAnnouncers) {
    const std::size_t i = 1 + random() % (n - 1);
    if (std::find(announcers.begin(), announcers.end(), i) == announcers.end()) announcers.push_back(i);
  }
  double stored_total = 0;
  for (std::size_t j = 0; j < kAnnouncers; ++j) {
    auto stored = std::make_shared<std::optional<std::size_t>>();
    asio::co_spawn(net.io, announce(net.nodes[announcers[j]].get(), blob_hex(j), stored), asio::detached);
    net.run_until([&] { return stored->has_value(); }, 60);
    stored_total += static_cast<double>(stored->value_or(0));
  }
  net.run_until([&] { return net.quiet(0, n); }, 10);

  std::vector<Lookup> lookups;
  for (auto _ : state) {
    for (std::size_t k = 0; k < lookups_wanted; ++k) {
      const std::size_t j = k % kAnnouncers;
      const std::string blob = dht::generate_id(1'000'000 + j);
      std::size_t searcher = 0;
      do searcher = random() % n;
      while (searcher == announcers[j] || holds(*net.nodes[searcher], blob));
      auto out = std::make_shared<Lookup>();
      auto finder = net.nodes[searcher]->get_iterative_value_finder(blob);
      asio::co_spawn(net.io, find_value(std::move(finder), &utils::system_clock(), out), asio::detached);
      if (!net.run_until([&] { return out->done; }, 120)) {
        state.SkipWithError("a lookup did not end within 120 s");
        return;
      }
      lookups.push_back(*out);
      net.run_until([&] { return net.quiet(0, n); }, 10);
    }
    report(state, lookups, false);
  }
  state.counters["build_s"] = build_s;
  state.counters["joined"] = static_cast<double>(joined_nodes) / static_cast<double>(n);
  state.counters["joins_in_time"] = joined ? 1 : 0;
  state.counters["table_peers"] = mean_table_size(net.nodes);
  state.counters["stored_per_announce"] = stored_total / kAnnouncers;
}
BENCHMARK(BM_FindValueLoopback)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Virtual time on the in-memory network

constexpr std::size_t kSimulatedNodes = 10'000;
constexpr double kLatency = 0.02;

std::string sim_address(std::size_t i) {
  return "1." + std::to_string(2 + i / 62'500) + "." + std::to_string((i / 250) % 250 + 1) + "." +
         std::to_string(i % 250 + 1);
}

bool bit(const std::string& id, std::size_t i) { return (static_cast<unsigned char>(id[i / 8]) >> (7 - i % 8)) & 1; }

// id's first d bits, bit d flipped when `flip`, then every later bit set to `fill`.
std::string bound_of(const std::string& id, std::size_t d, bool flip, bool fill) {
  std::string out = id;
  for (std::size_t i = d; i < dht::HASH_BITS; ++i) {
    const bool value = (i == d && flip) ? !bit(id, d) : (i == d ? bit(id, d) : fill);
    const auto mask = static_cast<unsigned char>(1u << (7 - i % 8));
    auto& byte = reinterpret_cast<unsigned char&>(out[i / 8]);
    byte = value ? (byte | mask) : (byte & ~mask);
  }
  return out;
}

utils::Awaitable<void> probe_answers(KademliaPeer) { co_return; }

utils::Awaitable<void> fill_table(dht::protocol::TreeRoutingTable* table, std::vector<KademliaPeer> peers) {
  const dht::protocol::TreeRoutingTable::Probe probe = probe_answers;
  for (const auto& peer : peers) {
    const bool added = co_await table->add_peer(peer, probe);
    (void)added;
  }
}

class SimulatedNetwork {
 public:
  SimulatedNetwork(std::size_t n, std::uint64_t seed, bool join = false) : random(seed) {
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(dht::generate_id(i));
      addresses.push_back(sim_address(i));
      dht::NodeOptions options;
      options.protocol.node_id = ids.back();
      options.protocol.external_ip = addresses.back();
      options.protocol.udp_port = 4444;
      options.protocol.peer_port = kBlobPort;
      options.internal_udp_port = 4444;
      const std::string address = addresses.back();
      options.bind = [this, address](const std::string&, std::uint16_t port, dht::protocol::DatagramProtocol& p) {
        return network.bind(address, port, p);
      };
      options.resolve = [](std::string host, std::uint16_t) -> utils::Awaitable<std::string> { co_return host; };
      managers.push_back(std::make_unique<PeerManager>(clock));
      nodes.push_back(std::make_unique<Node>(io.get_executor(), clock, *managers.back(), std::move(options)));
    }
    network.set_filter([this](const auto& from, const auto& to, std::string_view) {
      if (searcher && from.first == *searcher) {
        ++searcher_sent;
        if (silent.contains(to.first)) ++sent_to_silent;
      }
      return !silent.contains(from.first) && !silent.contains(to.first);
    });
    if (join) {
      nodes[0]->start("0.0.0.0", {});
      for (std::size_t i = 1; i < n; ++i) {
        nodes[i]->start("0.0.0.0", {{addresses[0], 4444}});
        step_until([] { return false; }, 0.5);
      }
      // Past the first refresh of the last joiner (its table was empty at start, so it waited).
      step_until([] { return false; }, dht::REFRESH_INTERVAL / 4 + 60);
      return;
    }
    fill_tables();
    for (std::size_t i = 0; i < n; ++i) {
      network.bind(addresses[i], 4444, nodes[i]->protocol());
      nodes[i]->protocol().start();
    }
  }

  ~SimulatedNetwork() {
    for (auto& node : nodes) node->stop();
    settle();
    clock.advance(30);
    settle();
    nodes.clear();
  }

  void settle() {
    io.restart();
    io.poll();
  }

  // Steps virtual time a latency at a time until `done` holds or `seconds` of it pass.
  bool step_until(const std::function<bool()>& done, double seconds) {
    const double start = clock.monotonic();
    settle();
    while (!done() && clock.monotonic() - start < seconds) {
      clock.advance(kLatency);
      settle();
    }
    return done();
  }

  // For each bucket depth, up to K random peers from the nodes at that depth.
  void fill_tables() {
    std::vector<std::size_t> order(ids.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::vector<std::string> sorted;
    for (const auto i : order) sorted.push_back(ids[i]);
    const auto range = [&](const std::string& lo, const std::string& hi) {
      return std::make_pair(std::lower_bound(sorted.begin(), sorted.end(), lo) - sorted.begin(),
                            std::upper_bound(sorted.begin(), sorted.end(), hi) - sorted.begin());
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::vector<KademliaPeer> peers;
      for (std::size_t d = 0; d < dht::HASH_BITS; ++d) {
        const auto [from, to] = range(bound_of(ids[i], d, true, false), bound_of(ids[i], d, true, true));
        std::vector<std::size_t> candidates;
        for (auto k = from; k < to; ++k) candidates.push_back(order[static_cast<std::size_t>(k)]);
        std::shuffle(candidates.begin(), candidates.end(), random);
        if (candidates.size() > dht::K) candidates.resize(dht::K);
        for (const auto c : candidates) peers.push_back(dht::make_kademlia_peer(ids[c], addresses[c], 4444));
        // Stop once no other node shares d + 1 leading bits with this one.
        const auto [own_from, own_to] = range(bound_of(ids[i], d, false, false), bound_of(ids[i], d, false, true));
        if (own_to - own_from <= 1) break;
      }
      bench::run(io, fill_table(&nodes[i]->protocol().routing_table(), std::move(peers)));
    }
  }

  utils::ManualClock clock{1000.0};
  asio::io_context io;
  dht::protocol::MemoryNetwork network{io.get_executor(), &clock, kLatency};
  std::mt19937_64 random;
  std::vector<std::string> ids;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<PeerManager>> managers;
  std::vector<std::unique_ptr<Node>> nodes;
  std::unordered_set<std::string> silent;
  std::optional<std::string> searcher;
  std::size_t searcher_sent = 0;
  std::size_t sent_to_silent = 0;
};

void BM_FindValueSimulated(benchmark::State& state) {
  quiet_logs();
  const double silent_fraction = static_cast<double>(state.range(0)) / 100.0;
  const std::size_t lookups_wanted = 200;
  const std::size_t blobs = 10;

  const auto build_started = SteadyClock::now();
  // VORN_DHT_SIM_JOIN=n: n nodes that really join instead (slow beyond a few thousand).
  const char* join_env = std::getenv("VORN_DHT_SIM_JOIN");
  const std::size_t node_count = join_env ? std::stoul(join_env) : kSimulatedNodes;
  SimulatedNetwork net(node_count, 7, join_env != nullptr);
  const double build_s = ms_since(build_started) / 1000.0;
  std::mt19937_64& random = net.random;

  std::vector<std::size_t> announcers;
  double stored_total = 0;
  for (std::size_t j = 0; j < blobs; ++j) {
    announcers.push_back(random() % node_count);
    auto stored = std::make_shared<std::optional<std::size_t>>();
    asio::co_spawn(net.io, announce(net.nodes[announcers[j]].get(), blob_hex(j), stored), asio::detached);
    net.step_until([&] { return stored->has_value(); }, 120);
    stored_total += static_cast<double>(stored->value_or(0));
  }
  net.step_until([] { return false; }, dht::RPC_TIMEOUT + 1);

  std::vector<std::size_t> shuffled(node_count);
  std::iota(shuffled.begin(), shuffled.end(), 0);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const auto silent_count = static_cast<std::size_t>(silent_fraction * static_cast<double>(node_count));
  for (std::size_t k = 0; k < silent_count; ++k) net.silent.insert(net.addresses[shuffled[k]]);
  std::size_t silent_holders = 0;
  std::size_t holders = 0;
  for (std::size_t j = 0; j < blobs; ++j)
    for (std::size_t i = 0; i < node_count; ++i)
      if (holds(*net.nodes[i], dht::generate_id(1'000'000 + j))) {
        ++holders;
        silent_holders += net.silent.contains(net.addresses[i]) ? 1 : 0;
      }

  std::vector<Lookup> lookups;
  const auto simulated_started = SteadyClock::now();
  for (auto _ : state) {
    for (std::size_t k = 0; k < lookups_wanted; ++k) {
      const std::size_t j = k % blobs;
      const std::string blob = dht::generate_id(1'000'000 + j);
      std::size_t searcher = 0;
      do searcher = random() % node_count;
      while (searcher == announcers[j] || holds(*net.nodes[searcher], blob) ||
             net.silent.contains(net.addresses[searcher]));
      net.searcher = net.addresses[searcher];
      net.searcher_sent = 0;
      net.sent_to_silent = 0;
      auto out = std::make_shared<Lookup>();
      auto finder = net.nodes[searcher]->get_iterative_value_finder(blob);
      asio::co_spawn(net.io, find_value(std::move(finder), &net.clock, out), asio::detached);
      if (!net.step_until([&] { return out->done; }, 600)) {
        state.SkipWithError("a lookup did not end within 600 virtual s");
        return;
      }
      out->to_silent = net.sent_to_silent;
      out->datagrams = net.searcher_sent;
      lookups.push_back(*out);
      net.searcher.reset();
    }
    report(state, lookups, true);
  }
  state.counters["build_s"] = build_s;
  state.counters["simulate_s"] = ms_since(simulated_started) / 1000.0;
  state.counters["table_peers"] = mean_table_size(net.nodes);
  state.counters["stored_per_announce"] = stored_total / static_cast<double>(blobs);
  state.counters["silent_holders"] = holders == 0 ? 0.0 : static_cast<double>(silent_holders) / holders;
}
BENCHMARK(BM_FindValueSimulated)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
