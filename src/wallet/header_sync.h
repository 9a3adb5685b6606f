#pragma once
// Keeping the header store in step with a wallet server: checkpointed chunks in the
// background, batches of later headers, header notifications, and reorganisations (step
// back one header per round until a batch connects, at most 100 steps).

#include <optional>
#include <string>

#include "utils/async_fwd.h"
#include "utils/async_lock.h"

namespace vorn::utils {
class TaskGroup;
}

namespace vorn::wallet {

class Headers;

// Where headers come from: the wallet-server client's header calls, retried as the client
// sees fit. Answers are the server's own text, checked here before use.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  // The "hex" answer for up to `count` headers from `height` (empty past the server's tip).
  virtual utils::Awaitable<std::string> get_headers_hex(int height, int count) = 0;
  // The "base64" answer for the CHUNK_HEADERS headers from `start` (raw deflate).
  virtual utils::Awaitable<std::string> get_chunk_base64(int start) = 0;
};

// What header synchronisation tells the rest of the ledger.
class HeaderSyncListener {
 public:
  virtual ~HeaderSyncListener() = default;
  // Headers were added; tip_height is the store's new height.
  virtual void on_headers_added(int tip_height, int added) = 0;
  // A reorganisation replaced the stored headers from `height` on: transactions the
  // wallet database holds at those heights may sit in blocks that no longer exist.
  virtual utils::Awaitable<void> rewind_database(int height) = 0;
  // A batch was refused while stepping back: cached transactions may be stale.
  virtual void clear_transaction_cache() = 0;
};

class HeaderSync {
 public:
  // Headers per request after the checkpoints.
  static constexpr int kBatch = 2001;
  // Steps back before giving up on finding the fork point.
  static constexpr int kMaxRewind = 100;

  // ledger_id names the ledger's folder in the give-up message.
  HeaderSync(Headers& headers, HeaderSource& source, HeaderSyncListener& listener, std::string ledger_id);

  // After the first connection: installs the chunk getter, starts fetching the missing
  // checkpointed chunks on `background` (highest first), then syncs under the lock.
  utils::Awaitable<void> initial_sync(utils::TaskGroup& background);
  // The background walk over missing checkpointed chunks, each under the lock. A chunk
  // that fails verification is logged and ends the walk (reads fetch on demand later).
  utils::Awaitable<void> fetch_missing_chunks();
  // A header notification from the server, under the lock. ValueError for a negative height.
  utils::Awaitable<void> receive_header(int height, std::string hex);
  // Connects batches until the server has no more; the caller holds the lock. `hex`:
  // headers already in hand at `height` (a notification).
  utils::Awaitable<void> update_headers(std::optional<int> height = std::nullopt,
                                        std::optional<std::string> hex = std::nullopt,
                                        bool subscription_update = false);

  // The header-processing lock: batches, notifications and chunk fetches take turns.
  utils::AsyncLock& lock() { return lock_; }

 private:
  Headers& headers_;
  HeaderSource& source_;
  HeaderSyncListener& listener_;
  std::string ledger_id_;
  utils::AsyncLock lock_;
};

}  // namespace vorn::wallet
