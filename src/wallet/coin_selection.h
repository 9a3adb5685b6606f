#pragma once
// Choosing which unspent outputs fund a transaction. Works on effective-amount estimators: an
// output, the input spending it, that input's fee, and the amount left after the fee.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/transaction.h"

namespace vorn::wallet {

// Also the allowed values of the coin_selection_strategy setting.
inline constexpr std::array<std::string_view, 7> STRATEGIES = {
    "sqlite", "prefer_confirmed", "only_confirmed", "standard", "branch_and_bound", "closest_match", "random_draw"};
inline constexpr int MAXIMUM_TRIES = 100000;

class CoinSelector {
 public:
  // target and cost_of_change in dewies; a seed makes the random draw repeatable.
  CoinSelector(std::int64_t target, std::int64_t cost_of_change, std::optional<std::uint64_t> seed = std::nullopt);

  // The chosen estimators, empty when the funds do not suffice. Outputs worth no more than the
  // fee of spending them are never chosen. Strategy "standard" when none is named;
  // error::ValueError for a name that is none of STRATEGIES ("sqlite" is the database's own
  // search and is not run here).
  std::vector<OutputEffectiveAmountEstimator> select(std::vector<OutputEffectiveAmountEstimator> estimators,
                                                     std::optional<std::string> strategy = std::nullopt);

  bool exact_match() const noexcept { return exact_match_; }
  int tries() const noexcept { return tries_; }

 private:
  using Estimators = std::vector<OutputEffectiveAmountEstimator>;
  Estimators run(std::string_view strategy, const Estimators& estimators);
  Estimators prefer_confirmed(const Estimators& estimators);
  Estimators only_confirmed(const Estimators& estimators);
  Estimators standard(const Estimators& estimators);
  Estimators branch_and_bound(const Estimators& estimators);
  Estimators closest_match(const Estimators& estimators) const;
  Estimators random_draw(const Estimators& estimators);

  std::int64_t target_;
  std::int64_t cost_of_change_;
  bool exact_match_ = false;
  int tries_ = 0;
  std::mt19937_64 random_;
};

}  // namespace vorn::wallet
