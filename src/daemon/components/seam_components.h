#pragma once
// Components whose subsystems come later (the wallet, wallet-server payments, the file manager,
// exchange rates, the tracker client, the torrent session): each is registered under its name,
// dependencies and stage, starts and stops, and provides nothing yet.

#include <string>

#include "daemon/component.h"

namespace vorn::daemon {

// What the blob server asks of the wallet: an address for the payments peers may send.
class ReceivingAddressSource {
 public:
  virtual ~ReceivingAddressSource() = default;
  virtual boost::asio::awaitable<std::string> get_unused_address() = 0;
};

// A component with nothing to run yet. Its status is empty, so `status` leaves it out.
class PlaceholderComponent : public Component {
 public:
  using Component::Component;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
};

// Until the wallet manager exists there is no address to hand out: empty text.
class WalletPlaceholder final : public PlaceholderComponent, public ReceivingAddressSource {
 public:
  explicit WalletPlaceholder(ComponentManager& manager);
  boost::asio::awaitable<std::string> get_unused_address() override;
};

}  // namespace vorn::daemon
