/*
 * Runs the announce loop behind BlobAnnouncer. start() spawns one announce() coroutine in task_,
 * which waits for the node to join, sleeps a round delay, pulls due hashes from the source into
 * announce_queue_, and drains that queue with batch_size consume() workers that share it. Hashes
 * stored at enough peers collect in announced_ and are written back to the source after each
 * drain. update_queue_metric moves the shared gauge by deltas, so the destructor can subtract
 * exactly this instance's share.
 */
#include "dht/blob_announcer.h"

#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <prometheus/gauge.h>

#include "dht/metrics.h"
#include "dht/node.h"
#include "error/errors.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/log.h"

namespace vorn::dht {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.dht.blob_announcer");
  return instance;
}

}  // namespace

BlobAnnouncer::BlobAnnouncer(const boost::asio::any_io_executor& executor, utils::Clock& clock, Node& node,
                             BlobAnnounceSource& source)
    : clock_(clock), node_(node), source_(source), task_(executor) {}

// Cancelling first keeps any coroutine from touching the queue afterwards; the gauge then drops by
// this announcer's last reported size, leaving other announcers' shares intact.
BlobAnnouncer::~BlobAnnouncer() {
  task_.cancel();
  metrics::announcement_queue_size().Increment(-reported_queue_size_);
}

// running_ is only cleared by stop(), so after a loop that ended on its own (batch_size 0) start()
// still throws until stop() is called.
void BlobAnnouncer::start(std::size_t batch_size) {
  if (running_) throw error::RuntimeError("already running");
  running_ = true;
  task_.spawn(announce(batch_size));
}

void BlobAnnouncer::stop() {
  running_ = false;
  task_.cancel();
}

utils::Awaitable<void> BlobAnnouncer::wait() { co_await round_done_.wait(); }

utils::Awaitable<void> BlobAnnouncer::announce(std::size_t batch_size) {
  // With batch_size 0 the body never runs, so the coroutine ends at once and no round ever signals
  // round_done_.
  while (batch_size != 0) {
    co_await node_.joined().wait();
    co_await clock_.sleep(ANNOUNCE_ROUND_DELAY);
    if (node_.protocol().routing_table().get_peers().empty()) {
      VLOG_WARNING(logger(), "No peers in DHT, announce round skipped");
      continue;
    }
    // Asks for ten times the batch: with the default 10, up to 100 hashes per round.
    std::vector<std::string> due = co_await source_.get_blobs_to_announce(10 * batch_size);
    announce_queue_.insert(announce_queue_.end(), due.begin(), due.end());
    update_queue_metric();
    while (!announce_queue_.empty()) {
      VLOG_INFO(logger(), "{} blobs to announce", announce_queue_.size());
      {
        // Destroyed with the round: cancelling the announcer cancels the consumers.
        utils::TaskGroup consumers(co_await boost::asio::this_coro::executor);
        // Every consumer pops from the same vector; on one executor they only switch at co_await,
        // so a pop never interleaves with another.
        for (std::size_t i = 0; i < batch_size; ++i) consumers.spawn(consume());
        co_await consumers.join();
      }
      // announced_ is a set, so a hash stored twice in one drain is reported once.
      if (!announced_.empty()) {
        std::vector<std::string> done(announced_.begin(), announced_.end());
        announced_.clear();
        const std::size_t count = done.size();
        co_await source_.update_last_announced_blobs(std::move(done));
        VLOG_INFO(logger(), "announced {} blobs", count);
      }
    }
    // Pulse: wakes whoever waits for the end of this round.
    round_done_.set();
    round_done_.clear();
  }
}

utils::Awaitable<void> BlobAnnouncer::consume() {
  // Pops from the back, so the most recently fetched hash is announced first.
  while (!announce_queue_.empty()) {
    std::string hash = std::move(announce_queue_.back());
    announce_queue_.pop_back();
    update_queue_metric();
    try {
      std::vector<std::string> stored = co_await node_.announce_blob(hash);
      if (stored.size() >= MIN_STORES_FOR_ANNOUNCED)
        announced_.insert(hash);
      else
        VLOG_INFO(logger(), "failed to announce {}, could only find {} peers, retrying soon.", hash.substr(0, 8),
                  stored.size());
    } catch (const std::exception& e) {
      // Cancellation must escape so the round's join ends; any other error leaves the hash out of
      // announced_, so it stays due and is fetched again next round.
      if (utils::is_cancellation(e)) throw;
      VLOG_WARNING(logger(), "error announcing {}: {}", hash.substr(0, 8), e.what());
    }
  }
}

// Example: reported 3 and queue now 5 gives an increment of +2, and 5 becomes the new share.
void BlobAnnouncer::update_queue_metric() {
  const auto size = static_cast<double>(announce_queue_.size());
  metrics::announcement_queue_size().Increment(size - reported_queue_size_);
  reported_queue_size_ = size;
}

}  // namespace vorn::dht
