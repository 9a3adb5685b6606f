/*
 * Checks that the exchange-rate placeholder component reports its component name, converts an
 * amount only from VRC to VRC, turns VRC into integer dewies, and refuses every other pair with a
 * CurrencyConversionError whose message names the amount and both currencies.
 */
#include "daemon/components/seam_components.h"

#include <gtest/gtest.h>

#include "conf/config.h"
#include "error/errors.h"

using namespace vorn::daemon;
using vorn::schema::Decimal;

// Until rate feeds exist, VRC converts to itself and anything else is refused with the
// conversion error purchases report.
TEST(ExchangeRatePlaceholder, ConvertsVrcOnly) {
  vorn::conf::Config conf;
  // A bare manager with default config, a null second argument, no skip list and no factories is
  // enough to construct the placeholder.
  ComponentManager manager(conf, nullptr, {}, {});
  ExchangeRatePlaceholder rates(manager);
  EXPECT_EQ(rates.component_name(), "exchange_rate_manager");
  EXPECT_EQ(rates.convert_currency("VRC", "VRC", Decimal::parse("1.5")), Decimal::parse("1.5"));
  // Dewies are eight decimal places: 0.00000001 becomes 1, and 2.000000019 becomes 200000001, so
  // the ninth digit is cut off rather than rounded up to 200000002.
  EXPECT_EQ(rates.to_dewies("VRC", Decimal::parse("0.00000001")), 1);
  EXPECT_EQ(rates.to_dewies("VRC", Decimal::parse("2.000000019")), 200000001);
  const struct {
    const char* from;
    const char* to;
  } refused[] = {{"USD", "VRC"}, {"BTC", "VRC"}, {"VRC", "USD"}};
  for (const auto& c : refused) {
    try {
      rates.convert_currency(c.from, c.to, Decimal::parse("1.5"));
      ADD_FAILURE() << c.from;
    } catch (const vorn::error::CurrencyConversionError& e) {
      // The amount appears as given, here "1.5", followed by the source and target codes.
      EXPECT_EQ(std::string(e.what()), std::string("Unable to convert 1.5 from ") + c.from + " to " + c.to);
    }
  }
}
