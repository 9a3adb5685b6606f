#pragma once
// The components that make the running node: the database, the blob store and its server, the
// DHT and its announcer, disk space and background downloads. Each builds its object at start
// from the settings and the objects of the components it depends on, and reports its status.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/component.h"

namespace boost::asio {
class thread_pool;
}
namespace vorn::storage {
class SQLiteStorage;
}
namespace vorn::blob {
class BlobManager;
class CompletedBlobs;
class DiskSpaceManager;
}  // namespace vorn::blob
namespace vorn::dht {
class Node;
class PeerManager;
class BlobAnnouncer;
}  // namespace vorn::dht
namespace vorn::blob_exchange {
class BlobServer;
}
namespace vorn::stream {
class BackgroundDownloader;
class BackgroundDownloadLoop;
}  // namespace vorn::stream

namespace vorn::daemon {

class StoragePeerStore;
class StorageAnnounceSource;

class DatabaseComponent final : public Component {
 public:
  explicit DatabaseComponent(ComponentManager& manager);
  ~DatabaseComponent() override;
  // Upgrades an older database first (on a worker); a database it cannot use ends start-up.
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  bool has_component() const override { return storage_ != nullptr; }

  storage::SQLiteStorage& storage() const { return *storage_; }
  // Workers for blocking work of every component (files, hashing and decrypting blobs; the
  // database has threads of its own); lives as long as the components.
  boost::asio::thread_pool& workers() const { return *workers_; }
  // More than the cores: a blob store waits milliseconds on the disk (a direct write, a sync)
  // while blobs still arriving are hashed and decrypted.
  static constexpr std::size_t WORKER_THREADS = 4;

 private:
  std::unique_ptr<boost::asio::thread_pool> workers_;
  std::unique_ptr<storage::SQLiteStorage> storage_;
};

class BlobComponent final : public Component {
 public:
  explicit BlobComponent(ComponentManager& manager);
  ~BlobComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return blob_manager_ != nullptr; }

  blob::BlobManager& blob_manager() const { return *blob_manager_; }
  // The one set of completed blobs, made with the component: the DHT's data store answers from
  // it whichever of the two starts first.
  const std::shared_ptr<blob::CompletedBlobs>& completed_blobs() const { return completed_; }

 private:
  std::shared_ptr<blob::CompletedBlobs> completed_;
  std::unique_ptr<blob::BlobManager> blob_manager_;
};

class DHTComponent final : public Component {
 public:
  explicit DHTComponent(ComponentManager& manager);
  ~DHTComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return node_ != nullptr; }

  dht::Node* node() const { return node_.get(); }

 private:
  std::unique_ptr<dht::PeerManager> peer_manager_;
  std::unique_ptr<StoragePeerStore> peer_store_;
  std::unique_ptr<dht::Node> node_;
};

class HashAnnouncerComponent final : public Component {
 public:
  explicit HashAnnouncerComponent(ComponentManager& manager);
  ~HashAnnouncerComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return announcer_ != nullptr; }

 private:
  std::unique_ptr<StorageAnnounceSource> source_;
  std::unique_ptr<dht::BlobAnnouncer> announcer_;
};

class DiskSpaceComponent final : public Component {
 public:
  explicit DiskSpaceComponent(ComponentManager& manager);
  ~DiskSpaceComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return disk_space_ != nullptr; }

  blob::DiskSpaceManager* disk_space_manager() const { return disk_space_.get(); }

 private:
  std::unique_ptr<blob::DiskSpaceManager> disk_space_;
};

class PeerProtocolServerComponent final : public Component {
 public:
  explicit PeerProtocolServerComponent(ComponentManager& manager);
  ~PeerProtocolServerComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  bool has_component() const override { return server_ != nullptr; }

  blob_exchange::BlobServer* blob_server() const { return server_.get(); }

 private:
  std::unique_ptr<blob_exchange::BlobServer> server_;
};

class BackgroundDownloaderComponent final : public Component {
 public:
  explicit BackgroundDownloaderComponent(ComponentManager& manager);
  ~BackgroundDownloaderComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;

 private:
  std::optional<std::int64_t> free_space_mb_;
  std::unique_ptr<stream::BackgroundDownloader> downloader_;
  std::unique_ptr<stream::BackgroundDownloadLoop> loop_;
};

}  // namespace vorn::daemon
