#include "daemon/components/seam_components.h"

#include <boost/asio/awaitable.hpp>

namespace vorn::daemon {

boost::asio::awaitable<void> PlaceholderComponent::start() { co_return; }
boost::asio::awaitable<void> PlaceholderComponent::stop() { co_return; }

WalletPlaceholder::WalletPlaceholder(ComponentManager& manager)
    : PlaceholderComponent("wallet", {"database"}, manager) {}

boost::asio::awaitable<std::string> WalletPlaceholder::get_unused_address() { co_return std::string(); }

}  // namespace vorn::daemon
