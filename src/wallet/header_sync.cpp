/*
 * Keeps the local header store in step with a wallet server. initial_sync installs a chunk getter,
 * starts a background fill of missing checkpointed chunks, and then catches up to the server's
 * tip; receive_header applies subscription notifications. Each path holds lock_, and the
 * background task takes it once per chunk, so other updates can run between chunks.
 */
#include "wallet/header_sync.h"

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/errors.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/task_group.h"
#include "wallet/headers.h"

namespace vorn::wallet {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.wallet.headers");
  return instance;
}

// A server's hex answer: whole headers, no more than asked for.
std::vector<std::uint8_t> decode_headers(const std::string& hex, int max_headers) {
  // Each header is HEADER_SIZE bytes at two hex digits per byte, so three headers must be exactly
  // 672 characters. An empty answer passes and decodes to nothing.
  constexpr std::size_t kHexPerHeader = 2 * HEADER_SIZE;
  if (hex.size() % kHexPerHeader != 0 || hex.size() > static_cast<std::size_t>(max_headers) * kHexPerHeader)
    throw error::ValueError("wallet server sent malformed headers");
  return utils::hex_decode(hex);
}

}  // namespace

HeaderSync::HeaderSync(Headers& headers, HeaderSource& source, HeaderSyncListener& listener, std::string ledger_id)
    : headers_(headers), source_(source), listener_(listener), ledger_id_(std::move(ledger_id)) {}

utils::Awaitable<void> HeaderSync::initial_sync(utils::TaskGroup& background) {
  // The getter holds a pointer to source_, so the source must outlive the getter stored in
  // headers_.
  HeaderSource* source = &source_;
  Headers::ChunkGetter getter = [source](int start) { return source->get_chunk_base64(start); };
  headers_.set_chunk_getter(std::move(getter));
  background.spawn(fetch_missing_chunks());
  auto guard = co_await lock_.lock();
  co_await update_headers();
}

utils::Awaitable<void> HeaderSync::fetch_missing_chunks() {
  // The list is copied once, in reverse order, before any await, so later changes to the store
  // leave this loop's list unchanged.
  const std::vector<int> missing(headers_.missing_chunks().rbegin(), headers_.missing_chunks().rend());
  for (const int start : missing) {
    auto guard = co_await lock_.lock();
    try {
      co_await headers_.ensure_chunk_at(start);
    } catch (const error::Error& e) {
      // The first failing chunk ends the task, and the chunks after it are not tried.
      VLOG_WARNING(logger(), "stopped fetching checkpointed headers at height {}: {}", start, e.message());
      co_return;
    }
  }
}

utils::Awaitable<void> HeaderSync::receive_header(int height, std::string hex) {
  if (height < 0) throw error::ValueError("header notification with a negative height");
  auto guard = co_await lock_.lock();
  co_await update_headers(height, std::move(hex), true);
}

utils::Awaitable<void> HeaderSync::update_headers(std::optional<int> height, std::optional<std::string> hex,
                                                  bool subscription_update) {
  int rewound = 0;
  while (true) {
    // There is nothing to connect directly when the height is missing, lies beyond the stored
    // length, or comes with empty hex. In that case the code fetches from the current length
    // instead. For example, with length 100 and a notification at 105, it fetches from 100.
    if (!height || *height > headers_.len() || (hex && hex->empty())) {
      if (!height || *height > headers_.len()) height = headers_.len();
      hex.reset();
      subscription_update = false;
    }
    std::vector<std::uint8_t> bytes;
    if (hex) {
      bytes = decode_headers(*hex, kBatch);
    } else {
      const std::string answer = co_await source_.get_headers_hex(*height, kBatch);
      bytes = decode_headers(answer, kBatch);
      if (bytes.empty()) co_return;
    }
    const int start = *height;
    const int added = co_await headers_.connect(start, std::move(bytes));
    if (added > 0) {
      *height += added;
      listener_.on_headers_added(headers_.height(), added);
      if (rewound > 0) {
        rewound = 0;
        // The database is rewound from the height where the headers linked again after stepping
        // back.
        co_await listener_.rewind_database(start);
      }
      // A notification ends after one successful connect, while a catch-up keeps fetching until
      // the server returns no headers.
      if (subscription_update) co_return;
    } else {
      *height -= 1;
      ++rewound;
      VLOG_WARNING(logger(), "Blockchain Reorganization: attempting rewind to height {} from starting height {}",
                   *height, *height + rewound);
      listener_.clear_transaction_cache();
    }
    if (*height < 0)
      throw error::RuntimeError(
          "Blockchain reorganization rewound all the way back to genesis hash. Something is very wrong. Maybe you "
          "are on the wrong blockchain?");
    if (rewound >= kMaxRewind)
      throw error::RuntimeError(
          "Blockchain reorganization dropped " + std::to_string(rewound) +
          " headers. This is highly unusual. Will not continue to attempt reorganizing. Please, delete the ledger "
          "synchronization directory inside your wallet directory (folder: '" +
          ledger_id_ + "') and restart the program to synchronize from scratch.");
    hex.reset();
    subscription_update = false;
  }
}

}  // namespace vorn::wallet
