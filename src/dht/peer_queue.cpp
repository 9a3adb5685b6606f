/*
 * Two queues whose get() waits on a ready_ event that producers set after appending; get() clears
 * ready_ before each wait and rechecks its deque, so a leftover set cannot hand out an empty
 * batch. PeerQueue also keeps arrived_, which put() raises and take_all() lowers, so a consumer
 * can drain, put_back() what it keeps, and still tell genuinely new peers from its own returned
 * ones.
 */
#include "dht/peer_queue.h"

#include <iterator>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vorn::dht {

void PeerQueue::push(std::vector<KademliaPeer> batch) {
  // At the bound the oldest batch is discarded so a producer never waits: with 1024 batches
  // queued, the next push drops the front one first.
  if (batches_.size() >= MAX_PEER_QUEUE_BATCHES) batches_.pop_front();
  batches_.push_back(std::move(batch));
  ready_.set();
}

void PeerQueue::put(std::vector<KademliaPeer> batch) {
  push(std::move(batch));
  arrived_.set();
}

void PeerQueue::put_back(std::vector<KademliaPeer> batch) { push(std::move(batch)); }

utils::Awaitable<std::vector<KademliaPeer>> PeerQueue::get() {
  while (batches_.empty()) {
    ready_.clear();
    co_await ready_.wait();
  }
  std::vector<KademliaPeer> batch = std::move(batches_.front());
  batches_.pop_front();
  co_return batch;
}

std::vector<std::vector<KademliaPeer>> PeerQueue::take_all() {
  std::vector<std::vector<KademliaPeer>> all(std::make_move_iterator(batches_.begin()),
                                             std::make_move_iterator(batches_.end()));
  batches_.clear();
  ready_.clear();
  arrived_.clear();
  return all;
}

void SearchQueue::put(std::string blob_hash_hex) {
  hashes_.push_back(std::move(blob_hash_hex));
  ready_.set();
}

utils::Awaitable<std::string> SearchQueue::get() {
  while (hashes_.empty()) {
    ready_.clear();
    co_await ready_.wait();
  }
  std::string hash = std::move(hashes_.front());
  hashes_.pop_front();
  co_return hash;
}

}  // namespace vorn::dht
