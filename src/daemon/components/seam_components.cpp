/*
 * Both placeholder components start and stop at once, doing nothing. The exchange-rate placeholder
 * accepts only a conversion from VRC to VRC and throws for every other pair. to_dewies works
 * through whichever convert_currency the subclass provides, so it fails the same way for any
 * currency other than VRC.
 */
#include "daemon/components/seam_components.h"

#include <boost/asio/awaitable.hpp>

#include "error/errors.h"

namespace vorn::daemon {

boost::asio::awaitable<void> PlaceholderComponent::start() { co_return; }
boost::asio::awaitable<void> PlaceholderComponent::stop() { co_return; }

std::int64_t CurrencyConverter::to_dewies(const std::string& currency, const schema::Decimal& amount) {
  // The converted amount is scaled by 8 decimal places and truncated toward zero. For example, 1.5
  // VRC becomes 150000000.
  return convert_currency(currency, "VRC", amount).scaled(8, schema::Decimal::Rounding::toward_zero);
}

ExchangeRatePlaceholder::ExchangeRatePlaceholder(ComponentManager& manager)
    : PlaceholderComponent("exchange_rate_manager", {}, manager) {}

schema::Decimal ExchangeRatePlaceholder::convert_currency(const std::string& from_currency,
                                                          const std::string& to_currency,
                                                          const schema::Decimal& amount) {
  // Both sides must be VRC. A VRC-to-USD request is refused even though VRC is one of its two
  // sides.
  if (from_currency != "VRC" || to_currency != "VRC")
    throw error::CurrencyConversionError("Unable to convert " + amount.to_string() + " from " + from_currency + " to " +
                                         to_currency);
  // Scaling and then rebuilding at 8 places drops any digits past the eighth instead of rounding
  // them.
  return schema::Decimal(amount.scaled(8, schema::Decimal::Rounding::toward_zero), 8);
}

}  // namespace vorn::daemon
