/*
 * Implements the node's core components: the database, blob manager, DHT, hash announcer, disk
 * space, blob server and background downloader. Each start looks up its dependencies through the
 * manager and fails with a runtime error when a required one is missing or has not built its
 * object. It then builds its subsystem on the coroutine's executor, with blocking file and
 * database work sent to the database component's worker pool. Failures that leave the service
 * unable to run, such as a database that cannot be prepared or a UDP or TCP port that cannot be
 * bound, are raised as `FatalStartError`. While a subsystem is not built, the status methods
 * report zero, null or false values.
 */
#include "daemon/components/node_components.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blob/completed_blobs.h"
#include "blob/manager/blob_manager.h"
#include "blob/manager/disk_space_manager.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "daemon/components/seam_components.h"
#include "daemon/components/external_address.h"
#include "daemon/components/storage_adapters.h"
#include "daemon/components/upnp_component.h"
#include "daemon/identifiers.h"
#include "dht/blob_announcer.h"
#include "dht/node.h"
#include "dht/peer.h"
#include "error/errors.h"
#include "storage/migrator/migrator.h"
#include "storage/storage.h"
#include "stream/downloader.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/run_blocking.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace vorn::daemon {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.daemon.components");
  return instance;
}

// Returns the named component as class C only when it exists, is of that class and has built its
// object. Otherwise it throws, naming both components.
template <class C>
C& dependency(const Component& self, std::string_view name) {
  auto* found = self.component_manager().get<C>(name);
  if (!found || !found->has_component())
    throw error::RuntimeError(self.component_name() + " needs the " + std::string(name) + " component");
  return *found;
}

bool skipped(const Component& self, std::string_view name) {
  const auto& skip = self.component_manager().skip_components();
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Database

DatabaseComponent::DatabaseComponent(ComponentManager& manager)
    : Component("database", {}, manager), workers_(std::make_unique<asio::thread_pool>(WORKER_THREADS)) {}

// Storage is released before the worker pool is joined, because storage work is queued on those
// workers. `join` blocks until the pool's threads exit.
DatabaseComponent::~DatabaseComponent() {
  storage_.reset();
  workers_->join();
}

asio::awaitable<void> DatabaseComponent::start() {
  const fs::path data_dir = conf().data_dir();
  storage::migrator::MigrationSettings settings;
  settings.download_directory = conf().download_dir();
  // Migration is blocking work, so it runs on a worker thread. The path and settings are captured
  // by value.
  auto prepare = [data_dir, settings] { storage::migrator::prepare_database(data_dir, settings); };
  try {
    // Only `error::Error` from preparation becomes fatal; any other exception propagates as it is.
    co_await utils::run_blocking(*workers_, std::move(prepare));
  } catch (const error::Error& e) {
    // Too new, not a revision, or a database that could not even be set aside.
    throw FatalStartError(e.what());
  }
  // The database file is opened only after migration has finished.
  storage_ = std::make_unique<storage::SQLiteStorage>(conf(), data_dir / "vornnet.sqlite", workers_->get_executor());
  co_await storage_->open();
}

asio::awaitable<void> DatabaseComponent::stop() {
  if (storage_) co_await storage_->close();
  storage_.reset();
}

// ---------------------------------------------------------------------------------------------
// Blob manager

BlobComponent::BlobComponent(ComponentManager& manager)
    : Component("blob_manager", {"database"}, manager), completed_(std::make_shared<blob::CompletedBlobs>()) {}

BlobComponent::~BlobComponent() = default;

asio::awaitable<void> BlobComponent::start() {
  auto& database = dependency<DatabaseComponent>(*this, "database");
  const fs::path blob_dir = fs::path(conf().data_dir()) / "blobfiles";
  auto& workers = database.workers();
  // Directory creation is a blocking filesystem call, so it also runs on the database workers.
  auto make_folder = [blob_dir] { fs::create_directories(blob_dir); };
  co_await utils::run_blocking(workers, std::move(make_folder));
  auto loop = co_await asio::this_coro::executor;
  // The blob manager gets both the coroutine's executor and the worker pool's executor, plus the
  // completed-blobs set created in the constructor.
  blob_manager_ = std::make_unique<blob::BlobManager>(blob::BlobExecutors{loop, workers.get_executor()}, blob_dir,
                                                      database.storage(), conf(), completed_);
  // A false result from setup fails the start with an ordinary runtime error, not a fatal one.
  if (!co_await blob_manager_->setup()) throw error::RuntimeError("the blob manager could not be set up");
}

asio::awaitable<void> BlobComponent::stop() {
  // Only stops the manager and keeps the object, so the status still counts finished blobs after a
  // stop.
  if (blob_manager_) blob_manager_->stop();
  co_return;
}

asio::awaitable<json> BlobComponent::get_status() {
  // `completed_` exists from construction, but it is reported only once the blob manager has been
  // built.
  json status = {{"finished_blobs", blob_manager_ ? completed_->size() : 0}, {"connections", json::object()}};
  if (blob_manager_) status["connections"] = blob_manager_->connection_manager().status();
  co_return status;
}

// ---------------------------------------------------------------------------------------------
// DHT

DHTComponent::DHTComponent(ComponentManager& manager) : Component("dht", {"upnp", "database"}, manager) {}

// The node is stopped here only while the base class's running flag is still set.
DHTComponent::~DHTComponent() {
  if (node_ && running()) node_->stop();
}

asio::awaitable<void> DHTComponent::start() {
  VLOG_INFO(logger(), "start the dht");
  auto& database = dependency<DatabaseComponent>(*this, "database");
  // Sets the process-wide loopback flag that external address discovery reads, so it must be set
  // before discovery runs below.
  dht::ALLOW_LOCALHOST = conf().dht_allow_localhost();
  const auto data_dir = conf().data_dir();
  auto make_id = [data_dir] { return load_or_create_node_id(data_dir); };
  // The node ID is loaded from the data directory, or created there, on a worker thread.
  const Identifier node_id = co_await utils::run_blocking(database.workers(), std::move(make_id));

  const auto udp_port = static_cast<std::uint16_t>(conf().udp_port());
  const auto tcp_port = static_cast<std::uint16_t>(conf().tcp_port());
  // The external ports start equal to the configured ones; a UPnP mapping for a protocol replaces
  // them.
  std::uint16_t external_udp_port = udp_port;
  std::int64_t external_tcp_port = tcp_port;
  std::optional<std::string> external_ip;
  auto* upnp = component_manager().get<UPnPComponent>("upnp");
  if (upnp) {
    // Mappings are looked up by protocol name. For example, a TCP mapping to 3333 becomes the
    // advertised peer port, while the node still binds the configured UDP port as
    // `internal_udp_port`.
    const auto& mapped = upnp->upnp_redirects();
    if (auto found = mapped.find("UDP"); found != mapped.end()) external_udp_port = found->second;
    if (auto found = mapped.find("TCP"); found != mapped.end()) external_tcp_port = found->second;
    external_ip = upnp->external_ip();
  }
  // Discovery runs only when UPnP gave no external IP. If it also fails, the node starts without
  // one; this is logged but not fatal.
  if (!external_ip) {
    auto found = co_await discover_external_address(ExternalAddressOptions::from_config(conf()), database.workers(),
                                                    utils::system_clock());
    if (found) external_ip = found->address;
  }
  if (!external_ip) VLOG_WARNING(logger(), "failed to get external ip");

  peer_manager_ = std::make_unique<dht::PeerManager>(utils::system_clock());
  peer_store_ = std::make_unique<StoragePeerStore>(database.storage());
  dht::NodeOptions options;
  options.protocol.node_id.assign(node_id.begin(), node_id.end());
  options.protocol.external_ip = external_ip;
  options.protocol.udp_port = external_udp_port;
  options.protocol.peer_port = external_tcp_port;
  options.protocol.rpc_timeout = conf().node_rpc_timeout();
  // A negative setting is clamped to 0 before the unsigned cast; for example, -3 gives 0.
  options.protocol.split_buckets_under_index =
      static_cast<std::size_t>(std::max<std::int64_t>(0, conf().split_buckets_under_index()));
  options.protocol.is_bootstrap_node = conf().is_bootstrap_node();
  options.internal_udp_port = udp_port;
  options.database = peer_store_.get();
  // The blob component's completed set exists from its construction, so it is passed whenever the
  // component is present, even if that component has not built its manager.
  if (auto* blobs = component_manager().get<BlobComponent>("blob_manager")) options.completed_blobs = blobs->completed_blobs();
  auto loop = co_await asio::this_coro::executor;
  node_ = std::make_unique<dht::Node>(loop, utils::system_clock(), *peer_manager_, std::move(options));
  if (upnp) {
    // Later external IP changes reported by UPnP are forwarded to the node. The callback captures
    // `this`, which is why stop clears it.
    upnp->set_external_ip_listener([this](const std::string& ip) {
      if (node_) node_->protocol().set_external_ip(ip);
    });
  }
  std::vector<std::pair<std::string, std::uint16_t>> seeds;
  for (const auto& server : conf().known_dht_nodes()) seeds.emplace_back(server.first, server.second);
  try {
    node_->start(conf().network_interface(), std::move(seeds));
  } catch (const error::IOError& e) {
    throw FatalStartError(fmt::format("DHT failed to bind UDP {}:{}: {}", conf().network_interface(), udp_port,
                                      e.what()));
  }
  VLOG_INFO(logger(), "Started the dht");
}

asio::awaitable<void> DHTComponent::stop() {
  // The listener is cleared before the node stops, so UPnP no longer holds a callback that points
  // into this component.
  if (auto* upnp = component_manager().get<UPnPComponent>("upnp")) upnp->set_external_ip_listener({});
  if (node_) node_->stop();
  co_return;
}

asio::awaitable<json> DHTComponent::get_status() {
  json status = {{"node_id", nullptr}, {"peers_in_routing_table", 0}};
  if (node_) {
    status["node_id"] = utils::hex_encode(node_->protocol().node_id());
    status["peers_in_routing_table"] = node_->protocol().routing_table().get_peers().size();
  }
  co_return status;
}

// ---------------------------------------------------------------------------------------------
// Hash announcer

HashAnnouncerComponent::HashAnnouncerComponent(ComponentManager& manager)
    : Component("hash_announcer", {"dht", "database"}, manager) {}

HashAnnouncerComponent::~HashAnnouncerComponent() {
  if (announcer_) announcer_->stop();
}

asio::awaitable<void> HashAnnouncerComponent::start() {
  auto& database = dependency<DatabaseComponent>(*this, "database");
  auto& dht = dependency<DHTComponent>(*this, "dht");
  source_ = std::make_unique<StorageAnnounceSource>(database.storage());
  auto loop = co_await asio::this_coro::executor;
  // The announcer holds references to the DHT node and to `source_`, so both must outlive it.
  announcer_ = std::make_unique<dht::BlobAnnouncer>(loop, utils::system_clock(), *dht.node(), *source_);
  // Negative concurrency settings are clamped to 0 before the unsigned cast.
  announcer_->start(static_cast<std::size_t>(std::max<std::int64_t>(0, conf().concurrent_blob_announcers())));
  VLOG_INFO(logger(), "Started blob announcer");
}

asio::awaitable<void> HashAnnouncerComponent::stop() {
  if (announcer_) announcer_->stop();
  VLOG_INFO(logger(), "Stopped blob announcer");
  co_return;
}

asio::awaitable<json> HashAnnouncerComponent::get_status() {
  co_return json{{"announce_queue_size", announcer_ ? announcer_->announce_queue().size() : 0}};
}

// ---------------------------------------------------------------------------------------------
// Disk space

DiskSpaceComponent::DiskSpaceComponent(ComponentManager& manager)
    : Component("disk_space", {"database", "blob_manager"}, manager) {}

DiskSpaceComponent::~DiskSpaceComponent() {
  if (disk_space_) disk_space_->stop();
}

asio::awaitable<void> DiskSpaceComponent::start() {
  auto& database = dependency<DatabaseComponent>(*this, "database");
  auto& blobs = dependency<BlobComponent>(*this, "blob_manager");
  auto loop = co_await asio::this_coro::executor;
  disk_space_ =
      std::make_unique<blob::DiskSpaceManager>(conf(), database.storage(), blobs.blob_manager(), loop);
  disk_space_->start();
}

// Stop also resets the manager, so the status afterwards reports the idle values.
asio::awaitable<void> DiskSpaceComponent::stop() {
  if (disk_space_) disk_space_->stop();
  disk_space_.reset();
  co_return;
}

asio::awaitable<json> DiskSpaceComponent::get_status() {
  // The idle status uses different keys from the running status, and gives its sizes as strings.
  if (!disk_space_)
    co_return json{{"space_used", "0"}, {"network_seeding_space_used", "0"}, {"running", false}};
  // The running status waits on a disk-usage query each time it is requested.
  const auto used = co_await disk_space_->get_space_used_mb(true);
  co_return json{{"total_used_mb", used.total},
                 {"published_blobs_storage_used_mb", used.private_storage},
                 {"content_blobs_storage_used_mb", used.content_storage},
                 {"seed_blobs_storage_used_mb", used.network_storage},
                 {"running", disk_space_->running()}};
}

// ---------------------------------------------------------------------------------------------
// Blob server

PeerProtocolServerComponent::PeerProtocolServerComponent(ComponentManager& manager)
    : Component("peer_protocol_server", {"upnp", "blob_manager", "wallet"}, manager) {}

PeerProtocolServerComponent::~PeerProtocolServerComponent() {
  if (server_) server_->stop_server();
}

asio::awaitable<void> PeerProtocolServerComponent::start() {
  VLOG_INFO(logger(), "start blob server");
  auto& blobs = dependency<BlobComponent>(*this, "blob_manager");
  std::string address;
  // The wallet is optional and is found by interface. A component named `wallet` that is a
  // `ReceivingAddressSource` supplies an unused address; otherwise the server gets an empty
  // address.
  if (auto* wallet = dynamic_cast<ReceivingAddressSource*>(component_manager().find_component("wallet")))
    address = co_await wallet->get_unused_address();
  auto loop = co_await asio::this_coro::executor;
  server_ = std::make_unique<blob_exchange::BlobServer>(blobs.blob_manager(), std::move(address), loop);
  const auto port = conf().tcp_port();
  // The port range is checked before the narrowing cast, so 70000 is refused instead of wrapping
  // to 4464.
  if (port < 0 || port > 65535) throw error::RuntimeError(fmt::format("tcp_port {} is not a TCP port", port));
  try {
    co_await server_->start_server(static_cast<std::uint16_t>(port), conf().network_interface());
  } catch (const std::exception& e) {
    // Cancellation passes through unchanged; any other start error is fatal.
    if (utils::is_cancellation(e)) throw;
    throw FatalStartError(fmt::format("blob server failed to bind TCP {}:{}: {}", conf().network_interface(), port,
                                      e.what()));
  }
}

asio::awaitable<void> PeerProtocolServerComponent::stop() {
  if (server_) server_->stop_server();
  co_return;
}

// ---------------------------------------------------------------------------------------------
// Background downloader

BackgroundDownloaderComponent::BackgroundDownloaderComponent(ComponentManager& manager)
    : Component("background_downloader", {"database", "blob_manager", "disk_space"}, manager) {}

BackgroundDownloaderComponent::~BackgroundDownloaderComponent() {
  if (loop_) loop_->stop();
}

asio::awaitable<void> BackgroundDownloaderComponent::start() {
  auto& disk_space = dependency<DiskSpaceComponent>(*this, "disk_space");
  auto* dht = component_manager().get<DHTComponent>("dht");
  // Without a built DHT node, start returns with no loop, so the status reports `running` false
  // and no ongoing download.
  if (!dht || !dht->has_component()) co_return;  // nothing to help host without a node
  auto& database = dependency<DatabaseComponent>(*this, "database");
  auto& blobs = dependency<BlobComponent>(*this, "blob_manager");
  auto* space = disk_space.disk_space_manager();
  // Each free-space reading is stored in `free_space_mb_` for the status. The callback captures
  // `this` and the disk-space manager, so both must outlive the downloader and the loop.
  stream::BackgroundDownloader::FreeSpace free_space = [this, space]() -> asio::awaitable<std::int64_t> {
    const auto free_mb = co_await space->get_free_space_mb(true);
    free_space_mb_ = free_mb;
    co_return free_mb;
  };
  downloader_ = std::make_unique<stream::BackgroundDownloader>(conf(), blobs.blob_manager(), database.storage(),
                                                               dht->node(), free_space);
  auto loop = co_await asio::this_coro::executor;
  loop_ = std::make_unique<stream::BackgroundDownloadLoop>(loop, *downloader_, *dht->node(), blobs.blob_manager(),
                                                           free_space, utils::system_clock());
  loop_->start();
}

asio::awaitable<void> BackgroundDownloaderComponent::stop() {
  // Only stops the loop; the downloader and the loop stay allocated until the component is
  // destroyed.
  if (loop_) loop_->stop();
  co_return;
}

asio::awaitable<json> BackgroundDownloaderComponent::get_status() {
  // Stays null until the downloader or the loop has run its first free-space check.
  json free_space = free_space_mb_ ? json(*free_space_mb_) : json(nullptr);
  co_return json{{"running", loop_ != nullptr && running()},
                 {"available_free_space_mb", std::move(free_space)},
                 {"ongoing_download", loop_ && loop_->downloading()}};
}

}  // namespace vorn::daemon
