#pragma once
// The front of the stream registry: listings, deletion, and the "get" flow from a claim URL
// to a running download (resolve, claim bookkeeping, reuse of held streams, paying for priced
// content, start, save). Torrent sources join through the same flow once the torrent session
// exists; until then a claim whose source is a torrent has nothing to download. Loop-only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/stream_manager.h"
#include "utils/async_fwd.h"
#include "utils/async_lock.h"
#include "utils/clock.h"
#include "utils/task_group.h"
#include "wallet/resolve_result.h"
#include "wallet/transaction.h"

namespace vorn::crypto {
struct Network;
}

namespace vorn::stream {

// What the get flow asks of the wallet: resolving a URL for the wallet's accounts (with the
// purchase receipt and whether the output is the user's own), and paying for a priced stream.
class GetFlowWallet {
 public:
  virtual ~GetFlowWallet() = default;
  virtual const crypto::Network& network() const = 0;
  // The URL's answer (output or error); a missing entry when the server gave none.
  virtual Awaitable<std::map<std::string, wallet::ResolveAnswer>> resolve(std::string url) = 0;
  // Built, signed and with its coins reserved (error::KeyFeeAboveMaxAllowedError,
  // error::InsufficientFundsError).
  virtual Awaitable<wallet::Transaction> create_purchase_transaction(const wallet::Output& claim) = 0;
  // Broadcasts; a failure releases the reserved coins and is raised.
  virtual Awaitable<void> broadcast_or_release(const wallet::Transaction& tx) = 0;
  // Frees the reserved coins of a transaction never broadcast.
  virtual Awaitable<void> release(const wallet::Transaction& tx) = 0;
};

struct GetOptions {
  std::optional<double> timeout;  // download_timeout when absent
  std::optional<std::string> file_name;
  std::optional<std::string> download_directory;
  std::optional<bool> save_file;  // save_files when absent; a file name turns it on
  double resolve_timeout = 3.0;
};

class FileManager {
 public:
  // wallet: null until the wallet exists (every get then fails to resolve).
  FileManager(StreamManager& streams, GetFlowWallet* wallet, utils::Clock& clock = utils::system_clock());
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  Awaitable<void> start();
  // Stops the registry and every get under way.
  Awaitable<void> stop();
  bool started() const noexcept { return started_; }
  StreamManager& streams() noexcept { return streams_; }

  // The stream the URL's claim points at, started (and saved when asked). Identical calls
  // under way share one run. Typed errors: InvalidStreamURLError, ResolveTimeoutError,
  // ResolveError, KeyFeeAboveMaxAllowedError, InsufficientFundsError, DownloadSDTimeoutError,
  // DownloadDataTimeoutError.
  Awaitable<std::shared_ptr<ManagedStream>> download_from_uri(std::string uri, GetOptions options = {});

  std::vector<std::shared_ptr<ManagedStream>> get_filtered(const FilterOptions& options) const {
    return streams_.get_filtered(options);
  }
  Awaitable<void> delete_source(std::shared_ptr<ManagedStream> stream, bool delete_file = false);

 private:
  Awaitable<std::shared_ptr<ManagedStream>> get(std::string uri, GetOptions options);
  Awaitable<std::shared_ptr<ManagedStream>> get_unlogged(const std::string& uri, const GetOptions& options,
                                                         std::optional<wallet::Transaction>& purchase,
                                                         bool& purchase_sent);

  StreamManager& streams_;
  GetFlowWallet* wallet_;
  utils::Clock& clock_;
  // Declared before the group: a get settling while the group goes away still finds it.
  std::map<std::string, utils::Task<std::shared_ptr<ManagedStream>>> in_flight_;
  // Per claim id: gets of one claim with different arguments take turns from the claim
  // bookkeeping to the registration of the stream, so only the first one pays.
  std::map<std::string, std::shared_ptr<utils::AsyncLock>> claim_turns_;
  utils::TaskGroup gets_;
  bool started_ = false;
};

}  // namespace vorn::stream
