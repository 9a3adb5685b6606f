#include "stream/file_manager.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "schema/url.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/timeout.h"
#include "wallet/amount.h"

namespace vorn::stream {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.stream.file_manager");
  return instance;
}

// What a stream keeps of the claim it was downloaded under.
storage::StoredContentClaim stored_claim_of(const wallet::Output& txo, const schema::Claim& claim,
                                            const crypto::Network& network) {
  storage::StoredContentClaim stored;
  stored.claim_id = txo.claim_id();
  stored.outpoint = txo.id();
  stored.claim_name = txo.claim_name();
  stored.amount = txo.amount();
  if (const auto& ref = txo.tx_ref()) stored.height = ref->height();
  stored.claim = std::make_shared<const schema::Claim>(claim);
  stored.claim_address = txo.get_address(network).value_or("");
  stored.channel_claim_id = claim.signing_channel_id();
  if (const auto& channel = txo.channel) stored.channel_name = channel->claim_name();
  return stored;
}

// The key under which identical calls share one run.
std::string call_key(const std::string& uri, const GetOptions& options) {
  json key = json::array();
  key.push_back(uri);
  key.push_back(options.timeout ? json(*options.timeout) : json());
  key.push_back(options.file_name ? json(*options.file_name) : json());
  key.push_back(options.download_directory ? json(*options.download_directory) : json());
  key.push_back(options.save_file ? json(*options.save_file) : json());
  key.push_back(options.resolve_timeout);
  return key.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_typed_get_error(const std::exception& e) {
  return dynamic_cast<const error::DownloadSDTimeoutError*>(&e) ||
         dynamic_cast<const error::DownloadDataTimeoutError*>(&e) ||
         dynamic_cast<const error::InsufficientFundsError*>(&e) ||
         dynamic_cast<const error::KeyFeeAboveMaxAllowedError*>(&e) || dynamic_cast<const error::ResolveError*>(&e) ||
         dynamic_cast<const error::ResolveTimeoutError*>(&e) || dynamic_cast<const error::InvalidStreamURLError*>(&e);
}

// A get's turn with its claim: released once the stream is registered (or the get failed);
// the claim's entry goes when nobody holds or waits for it.
class ClaimTurn {
 public:
  ClaimTurn(std::map<std::string, std::shared_ptr<utils::AsyncLock>>& turns, std::string claim_id)
      : turns_(turns), claim_id_(std::move(claim_id)) {
    auto& lock = turns_[claim_id_];
    if (!lock) lock = std::make_shared<utils::AsyncLock>();
    lock_ = lock;
  }
  ClaimTurn(const ClaimTurn&) = delete;
  ClaimTurn& operator=(const ClaimTurn&) = delete;
  ~ClaimTurn() { release(); }

  Awaitable<void> take() { guard_ = co_await lock_->lock(); }
  void release() noexcept {
    if (!lock_) return;
    guard_.unlock();
    if (!lock_->locked() && lock_->waiters() == 0) {
      const auto found = turns_.find(claim_id_);
      if (found != turns_.end() && found->second == lock_) turns_.erase(found);
    }
    lock_.reset();
  }

 private:
  std::map<std::string, std::shared_ptr<utils::AsyncLock>>& turns_;
  std::string claim_id_;
  std::shared_ptr<utils::AsyncLock> lock_;
  utils::AsyncLock::Guard guard_;
};

}  // namespace

FileManager::FileManager(StreamManager& streams, GetFlowWallet* wallet, utils::Clock& clock)
    : streams_(streams), wallet_(wallet), clock_(clock), gets_(streams.context().blob_manager.executors().loop) {}

FileManager::~FileManager() = default;

Awaitable<void> FileManager::start() {
  co_await streams_.start();
  started_ = true;
}

Awaitable<void> FileManager::stop() {
  gets_.cancel();
  co_await gets_.join();
  in_flight_.clear();
  streams_.stop();
  co_await streams_.join();
  started_ = false;
}

Awaitable<void> FileManager::delete_source(std::shared_ptr<ManagedStream> stream, bool delete_file) {
  co_await streams_.delete_stream(std::move(stream), delete_file);
}

Awaitable<std::shared_ptr<ManagedStream>> FileManager::download_from_uri(std::string uri, GetOptions options) {
  const std::string key = call_key(uri, options);
  if (const auto found = in_flight_.find(key); found != in_flight_.end()) {
    const auto task = found->second;
    co_return co_await task.wait();
  }
  const auto task = gets_.add(get(uri, options));
  in_flight_.emplace(key, task);
  // Forgotten once it ends, whoever waits for it; a get that failed at once is forgotten
  // right here, so nothing may point into the map past this line.
  auto settled = task.result();
  settled.on_settled([this, key] { in_flight_.erase(key); });
  co_return co_await task.wait();
}

Awaitable<std::shared_ptr<ManagedStream>> FileManager::get(std::string uri, GetOptions options) {
  std::optional<wallet::Transaction> purchase;
  bool purchase_sent = false;
  std::exception_ptr failure;
  try {
    co_return co_await get_unlogged(uri, options, purchase, purchase_sent);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    if (utils::is_cancellation(e)) {
    } else if (is_typed_get_error(e)) {
      VLOG_WARNING(logger(), "Failed to download {}: {}", uri, e.what());
    } else {
      VLOG_ERROR(logger(), "Unexpected error downloading stream: {}", e.what());
    }
  }
  // A purchase built but never sent keeps no coins.
  if (purchase && !purchase_sent && wallet_) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await wallet_->release(*purchase);
    } catch (const std::exception& e) {
      VLOG_WARNING(logger(), "could not release the purchase for {}: {}", uri, e.what());
    }
  }
  std::rethrow_exception(failure);
}

Awaitable<std::shared_ptr<ManagedStream>> FileManager::get_unlogged(const std::string& uri, const GetOptions& options,
                                                                    std::optional<wallet::Transaction>& purchase,
                                                                    bool& purchase_sent) {
  const auto& context = streams_.context();
  const conf::Config& config = context.config;
  storage::SQLiteStorage& storage = context.storage;

  // 1. Time limit and where the file goes.
  const double timeout = options.timeout.value_or(config.download_timeout());
  const bool save = options.file_name ? true : options.save_file.value_or(config.save_files());
  std::optional<std::string> directory;
  if (save) directory = options.download_directory.value_or(config.download_dir());

  // 2. The URL must name a stream.
  const auto url = schema::URL::try_parse(uri);
  if (!url || !url->has_stream()) throw error::InvalidStreamURLError(uri);

  // 3. Resolve within its own limit.
  if (!wallet_) throw error::ResolveError("Unexpected error resolving stream: the wallet is not running");
  std::map<std::string, wallet::ResolveAnswer> answers;
  try {
    answers = co_await utils::with_timeout(wallet_->resolve(uri), clock_, options.resolve_timeout);
  } catch (const error::TimeoutError&) {
    throw error::ResolveTimeoutError(uri);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_ERROR(logger(), "Unexpected error resolving stream: {}", e.what());
    throw error::ResolveError(std::string("Unexpected error resolving stream: ") + e.what());
  }

  // 4. One output for the URL.
  const auto answer = answers.find(uri);
  if (answer == answers.end() || answer->second.is_missing())
    throw error::ResolveError("Failed to resolve stream at '" + uri + "'");
  if (answer->second.error)
    throw error::ResolveError("Failed to resolve stream at '" + uri + "': " + answer->second.error->text);
  const std::shared_ptr<const wallet::Output> txo = answer->second.output;
  const schema::Claim* decoded = txo->can_decode_claim();

  // 5. The claim is remembered (a held stream of the same content follows the new outpoint).
  const std::string outpoint = txo->id();
  std::vector<std::shared_ptr<const wallet::Output>> outputs{txo};
  co_await storage.save_claim_from_output(wallet_->network(), std::move(outputs));

  // 6. Only streams have something to download until torrents join.
  if (!decoded || !decoded->is_stream())
    throw error::ResolveError("There is nothing to download at " + uri + " - Source is unknown or unset");
  schema::Claim claim = *decoded;
  const std::string sd_hash = claim.stream().has_source() ? claim.stream().source().sd_hash() : std::string();
  // The server's claim names the blob: anything but a blob name is no source.
  if (!blob::is_valid_blobhash(sd_hash))
    throw error::ResolveError("There is nothing to download at " + uri + " - Source is unknown or unset");
  const std::string claim_id = txo->claim_id();
  ClaimTurn turn(claim_turns_, claim_id);
  co_await turn.take();

  // 7. Held content under another claim is not taken over.
  const auto existing = streams_.get(sd_hash);
  if (existing && existing->claim() && existing->claim()->claim_id != claim_id)
    throw error::ResolveError("stream for " + existing->claim()->claim_id + " collides with existing download " +
                              claim_id);

  const bool save_asked = save || options.file_name || options.download_directory;
  // 8. The same content: a metadata-only update at most.
  if (existing) {
    VLOG_INFO(logger(), "claim contains a metadata only update to a stream we have");
    if (existing->descriptor()) {
      co_await storage.save_content_claim(existing->descriptor()->stream_hash(), outpoint);
      if (auto stored = co_await storage.get_stored_content_claim(existing->descriptor()->stream_hash()))
        existing->set_claim(std::move(*stored));
    }
    VLOG_INFO(logger(), "already have stream for {}", uri);
    const bool save_now = save && !existing->output_file_exists();
    co_await existing->start(timeout, save_now);
    if (!existing->output_file_exists() && save_asked)
      co_await existing->save_file(options.file_name, options.download_directory);
    co_return existing;
  }

  // 9. The claim now points at new content: the stream held for it is replaced below.
  std::shared_ptr<ManagedStream> to_replace;
  for (const auto& held : streams_.streams()) {
    if (held->claim() && held->claim()->claim_id == claim_id) {
      to_replace = held;
      break;
    }
  }
  if (to_replace) {
    VLOG_INFO(logger(), "claim contains an update to a stream we have, downloading it");
    const bool save_now = save && !to_replace->output_file_exists();
    co_await to_replace->start(timeout, save_now);
    if (!to_replace->output_file_exists() && save_asked)
      co_await to_replace->save_file(options.file_name, options.download_directory);
  }

  // 10. Priced content not bought yet and not the user's own.
  if (!to_replace && !txo->is_my_output.value_or(false) && claim.stream().has_fee() && !txo->purchase_receipt)
    purchase = co_await wallet_->create_purchase_transaction(*txo);

  // 11-12. The new stream, started.
  ManagedStreamOptions stream_options;
  stream_options.download_directory = directory;
  stream_options.file_name = options.file_name;
  stream_options.status = STATUS_RUNNING;
  stream_options.claim = stored_claim_of(*txo, claim, wallet_->network());
  if (purchase) stream_options.content_fee = purchase->raw();
  auto stream = ManagedStream::create(context, sd_hash, std::move(stream_options));
  VLOG_INFO(logger(), "starting download for {}", uri);
  const double began = clock_.monotonic();
  bool registered = false;
  try {
    co_await stream->start(timeout, save);

    // 14. Paid for only once the download has started.
    if (purchase) {
      co_await wallet_->broadcast_or_release(*purchase);
      purchase_sent = true;
      const auto& outputs_paid = purchase->outputs();
      VLOG_INFO(logger(), "paid fee of {} for {}",
                wallet::dewies_to_vrc(outputs_paid.empty() ? 0 : outputs_paid.front().amount()), uri);
      co_await storage.save_content_fee(stream->descriptor()->stream_hash(), purchase->raw());
    }

    // 15. Registered and linked to the claim's outpoint.
    streams_.add(stream);
    registered = true;
    co_await storage.save_content_claim(stream->descriptor()->stream_hash(), outpoint);
    if (auto stored = co_await storage.get_stored_content_claim(stream->descriptor()->stream_hash()))
      stream->set_claim(std::move(*stored));
  } catch (...) {
    // Nothing of a get that failed before its stream was registered stays running; the
    // stream it would have replaced stays whole.
    if (!registered) stream->stop_tasks();
    throw;
  }

  // 13. Only now that the new one runs, is paid for and registered, the old one goes (its
  // file stays).
  if (to_replace) co_await streams_.delete_stream(to_replace, false);
  turn.release();

  // 16. The save within what is left of the time limit.
  if (save) {
    const double left = timeout - (clock_.monotonic() - began);
    try {
      if (left <= 0) throw error::TimeoutError("no time left");
      co_await utils::with_timeout(stream->save_file(), clock_, left);
    } catch (const error::TimeoutError&) {
      throw error::DownloadDataTimeoutError(sd_hash);
    }
  }
  co_return stream;
}

}  // namespace vorn::stream
