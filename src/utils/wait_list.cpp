#include "utils/wait_list.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vorn::utils::detail {

// Lives in the waiting coroutine's frame. Each waiter parks on its own timer that
// never expires; waking it means cancelling that timer, so the resumption goes
// through the executor like any other completion.
struct WaitList::Node {
  Node* prev = nullptr;
  Node* next = nullptr;
  WaitList* owner = nullptr;
  asio::steady_timer* timer = nullptr;
  bool woken = false;
};

WaitList::~WaitList() {
  while (head_) {
    Node* node = head_;
    unlink(node);
    node->timer->cancel();  // not woken: the waiter throws operation_aborted
  }
}

void WaitList::link(Node* node) noexcept {
  node->owner = this;
  node->prev = tail_;
  node->next = nullptr;
  if (tail_)
    tail_->next = node;
  else
    head_ = node;
  tail_ = node;
  ++size_;
}

void WaitList::unlink(Node* node) noexcept {
  if (node->prev)
    node->prev->next = node->next;
  else
    head_ = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    tail_ = node->prev;
  node->prev = node->next = nullptr;
  node->owner = nullptr;
  --size_;
}

void WaitList::wake(Node* node) noexcept {
  node->woken = true;
  node->timer->cancel();
}

bool WaitList::notify_one() {
  Node* node = head_;
  if (!node) return false;
  unlink(node);
  wake(node);
  return true;
}

std::size_t WaitList::notify_all() {
  std::size_t count = 0;
  while (notify_one()) ++count;
  return count;
}

Awaitable<void> WaitList::wait() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  Node node;
  node.timer = &timer;
  link(&node);
  struct Leave {
    Node& node;
    ~Leave() {
      if (node.owner) node.owner->unlink(&node);
    }
  } leave{node};
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!node.woken) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vorn::utils::detail
