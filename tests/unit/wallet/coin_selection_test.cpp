#include "wallet/coin_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "error/errors.h"
#include "wallet/constants.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using testing::funding_tx;
using testing::key;
using testing::pubkey_hash_of;

constexpr std::int64_t kInputFee = 7400;  // one pay-to-pubkey-hash input at 50 dewies a byte

// A coin of the amount in a transaction mined at the height (0: in the mempool).
OutputEffectiveAmountEstimator coin_at(std::int64_t amount, int height, std::uint8_t seed) {
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(amount, pubkey_hash_of(key(1))));
  Transaction tx = funding_tx(std::move(outputs), seed);
  tx.height = height;
  return tx.outputs()[0].get_estimator(FeeRates{});
}

std::vector<OutputEffectiveAmountEstimator> coins(std::initializer_list<std::int64_t> amounts, int height = 5) {
  std::vector<OutputEffectiveAmountEstimator> out;
  std::uint8_t seed = 1;
  for (auto amount : amounts) out.push_back(coin_at(amount, height, seed++));
  return out;
}

std::vector<std::int64_t> amounts_of(const std::vector<OutputEffectiveAmountEstimator>& chosen) {
  std::vector<std::int64_t> out;
  for (const auto& e : chosen) out.push_back(e.txo->amount());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CoinSelector, EstimatorsCarryTheirHeight) {
  EXPECT_EQ(coin_at(COIN, 7, 1).txo->tx_ref()->height(), 7);
  EXPECT_EQ(coin_at(COIN, 7, 1).effective_amount, COIN - kInputFee);
}

// One table for every strategy, each row with a fixed seed.
TEST(CoinSelector, StrategiesChooseAsDescribed) {
  const std::int64_t change = 2300;
  const struct Case {
    const char* what;
    const char* strategy;
    std::vector<std::int64_t> amounts;
    std::int64_t target;
    std::vector<std::int64_t> expected;
    bool exact;
  } cases[] = {
      {"exact single output", "branch_and_bound", {COIN, 2 * COIN, 3 * COIN}, 2 * COIN - kInputFee, {2 * COIN}, true},
      {"exact pair", "standard", {COIN, 2 * COIN, 5 * COIN}, 3 * COIN - 2 * kInputFee, {COIN, 2 * COIN}, true},
      {"within the cost of change", "branch_and_bound", {COIN, 2 * COIN}, 2 * COIN - kInputFee - change, {2 * COIN}, true},
      {"no exact match: nothing from branch and bound", "branch_and_bound", {COIN, 2 * COIN, 3 * COIN}, 5 * COIN / 2,
       {}, false},
      {"no exact match: smallest single output covering", "standard", {COIN, 2 * COIN, 3 * COIN, 4 * COIN},
       5 * COIN / 2, {3 * COIN}, false},
      {"closest match takes the smallest sufficient", "closest_match", {5 * COIN, 3 * COIN, 4 * COIN}, 2 * COIN,
       {3 * COIN}, false},
      {"closest match needs one big enough", "closest_match", {COIN, COIN}, 3 * COIN / 2, {}, false},
      {"random draw when no single output covers", "standard", {COIN, COIN, COIN}, 5 * COIN / 2,
       {COIN, COIN, COIN}, false},
      {"short funds", "standard", {COIN, COIN}, 2 * COIN, {}, false},
      {"dust is never chosen", "standard", {kInputFee, kInputFee + 1, COIN}, COIN - kInputFee, {COIN}, true},
      {"only dust", "random_draw", {kInputFee, 100}, 1, {}, false},
  };
  for (const auto& c : cases) {
    CoinSelector selector(c.target, change, 42);
    std::vector<OutputEffectiveAmountEstimator> estimators;
    std::uint8_t seed = 1;
    for (auto amount : c.amounts) estimators.push_back(coin_at(amount, 5, seed++));
    EXPECT_EQ(amounts_of(selector.select(estimators, c.strategy)), c.expected) << c.what;
    EXPECT_EQ(selector.exact_match(), c.exact) << c.what;
  }
}

TEST(CoinSelector, ConfirmedOutputsFirst) {
  auto mempool = coins({COIN, 2 * COIN}, 0);
  CoinSelector only(COIN, 2300, 1);
  EXPECT_TRUE(only.select(mempool, "only_confirmed").empty());
  CoinSelector prefer(COIN, 2300, 1);
  EXPECT_FALSE(prefer.select(mempool, "prefer_confirmed").empty());

  // With both kinds, a confirmed output that covers the target wins over a closer unconfirmed one.
  auto mixed = coins({5 * COIN}, 9);
  mixed.push_back(coin_at(COIN, 0, 50));
  CoinSelector selector(COIN - kInputFee, 2300, 1);
  EXPECT_EQ(amounts_of(selector.select(mixed, "prefer_confirmed")), std::vector<std::int64_t>{5 * COIN});
  // Confirmed funds short of the target: only_confirmed gives nothing rather than mixing.
  auto short_confirmed = coins({COIN}, 3);
  short_confirmed.push_back(coin_at(5 * COIN, 0, 60));
  CoinSelector none(2 * COIN, 2300, 1);
  EXPECT_TRUE(none.select(short_confirmed, "only_confirmed").empty());
}

TEST(CoinSelector, RandomDrawRepeatsWithItsSeedAndReachesTheTarget) {
  std::vector<OutputEffectiveAmountEstimator> many;
  for (int i = 0; i < 40; ++i) many.push_back(coin_at(COIN + i * 1000, 5, static_cast<std::uint8_t>(i + 1)));
  const std::int64_t target = 7 * COIN + 12345;
  auto draw = [&](std::uint64_t seed) { return amounts_of(CoinSelector(target, 2300, seed).select(many, "random_draw")); };
  const auto first = draw(7);
  EXPECT_EQ(first, draw(7));
  std::int64_t effective = 0;
  for (auto amount : first) effective += amount - kInputFee;
  EXPECT_GE(effective, target + 2300);
}

// Amounts near 2^63 dewies: sums are kept wide, nothing overflows.
TEST(CoinSelector, HugeAmounts) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2;
  auto estimators = coins({big, big, big});
  // Two of them pass the target by more than the cost of change: no exact match, a draw of two.
  CoinSelector selector(std::numeric_limits<std::int64_t>::max() - 10 * kInputFee, 2300, 3);
  EXPECT_EQ(selector.select(estimators, "standard").size(), 2u);
  // All three together (more than 2^63) fall within a huge cost of change.
  CoinSelector wide(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 3);
  EXPECT_EQ(wide.select(estimators, "branch_and_bound").size(), 3u);
  EXPECT_TRUE(wide.exact_match());
  // Two of them fall short of the largest target.
  CoinSelector too_much(std::numeric_limits<std::int64_t>::max(), 0, 3);
  EXPECT_TRUE(too_much.select(coins({big, big}), "standard").empty());
}

// Many outputs and no exact match: the search stops at its bound and another strategy answers.
TEST(CoinSelector, BranchAndBoundIsBounded) {
  std::vector<OutputEffectiveAmountEstimator> estimators;
  for (int i = 0; i < 60; ++i) estimators.push_back(coin_at(COIN + 2 * i * 10007, 5, static_cast<std::uint8_t>(i + 1)));
  CoinSelector selector(30 * COIN + 1, 0, 5);
  const auto chosen = selector.select(estimators, "standard");
  EXPECT_LE(selector.tries(), MAXIMUM_TRIES);
  EXPECT_FALSE(chosen.empty());
}

TEST(CoinSelector, UnknownStrategyIsRefused) {
  auto estimators = coins({COIN});
  for (const char* name : {"sqlite", "cheapest", ""}) {
    CoinSelector selector(1000, 0);
    EXPECT_THROW(selector.select(estimators, name), error::ValueError) << name;
  }
  EXPECT_TRUE(CoinSelector(1000, 0).select({}, "standard").empty());
}

}  // namespace
}  // namespace vorn::wallet
