#pragma once
// Components whose subsystems come later (exchange rates, the tracker
// client, the torrent session): each is registered under its name, dependencies and stage,
// starts and stops, and provides nothing yet.

#include <cstdint>
#include <string>

#include "daemon/component.h"
#include "schema/decimal.h"

namespace vorn::daemon {

// What the blob server asks of the wallet: an address for the payments peers may send.
class ReceivingAddressSource {
 public:
  virtual ~ReceivingAddressSource() = default;
  virtual boost::asio::awaitable<std::string> get_unused_address() = 0;
};

// What purchases and cost estimates ask of exchange rates.
class CurrencyConverter {
 public:
  virtual ~CurrencyConverter() = default;
  // The amount in to_currency, to 8 decimal places. error::CurrencyConversionError
  // "Unable to convert {amount} from {from} to {to}" when no rate is known.
  virtual schema::Decimal convert_currency(const std::string& from_currency, const std::string& to_currency,
                                           const schema::Decimal& amount) = 0;
  // The amount converted to VRC, in dewies.
  std::int64_t to_dewies(const std::string& currency, const schema::Decimal& amount);
};

// A component with nothing to run yet. Its status is empty, so `status` leaves it out.
class PlaceholderComponent : public Component {
 public:
  using Component::Component;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
};

// Until rate feeds exist only VRC converts (to itself).
class ExchangeRatePlaceholder final : public PlaceholderComponent, public CurrencyConverter {
 public:
  explicit ExchangeRatePlaceholder(ComponentManager& manager);
  schema::Decimal convert_currency(const std::string& from_currency, const std::string& to_currency,
                                   const schema::Decimal& amount) override;
};

}  // namespace vorn::daemon
