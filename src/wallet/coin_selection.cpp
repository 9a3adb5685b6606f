/*
 * Chooses which estimators fund a target amount. select checks the strategy name, drops estimators
 * whose effective amount is zero or negative, and returns nothing when even all of them cannot
 * reach the target; run then dispatches by name. standard tries branch_and_bound (a selection at
 * most cost_of_change above the target), then closest_match (the smallest single estimator
 * covering target plus cost_of_change), then random_draw. The confirmed strategies first narrow
 * the list to mined outputs. tries_ keeps counting across every branch_and_bound run of one
 * selector, and exact_match_ is set once one succeeds.
 */
#include "wallet/coin_selection.h"

#include <algorithm>
#include <numeric>

#include "error/errors.h"
#include "utils/random.h"

namespace vorn::wallet {

namespace {

// Sums of many amounts near 2^63 do not fit 64 bits.
using Wide = __int128;

// Sums in 128 bits, so thousands of large effective amounts cannot overflow before being compared
// with the target.
Wide total(const std::vector<OutputEffectiveAmountEstimator>& estimators) {
  Wide sum = 0;
  for (const auto& e : estimators) sum += e.effective_amount;
  return sum;
}

// Packs 8 random bytes big-endian into the seed; it is used only when the caller passes none.
std::uint64_t fresh_seed() {
  const auto bytes = utils::random_bytes(8);
  std::uint64_t seed = 0;
  for (auto b : bytes) seed = seed << 8 | b;
  return seed;
}

// An estimator with no output, no transaction reference, or a height of 0 or below counts as
// unconfirmed.
bool confirmed(const OutputEffectiveAmountEstimator& e) {
  return e.txo && e.txo->tx_ref() && e.txo->tx_ref()->height() > 0;
}

}  // namespace

// random_ is seeded once, so successive random draws on one selector continue a single sequence;
// the same seed reproduces them.
CoinSelector::CoinSelector(std::int64_t target, std::int64_t cost_of_change, std::optional<std::uint64_t> seed)
    : target_(target), cost_of_change_(cost_of_change), random_(seed ? *seed : fresh_seed()) {}

std::vector<OutputEffectiveAmountEstimator> CoinSelector::select(std::vector<OutputEffectiveAmountEstimator> estimators,
                                                                 std::optional<std::string> strategy) {
  // "sqlite" is listed in STRATEGIES but is refused here along with names that are not listed at
  // all.
  const std::string name = strategy.value_or("standard");
  if (name == "sqlite" || std::find(STRATEGIES.begin(), STRATEGIES.end(), name) == STRATEGIES.end())
    throw error::ValueError("unknown coin selection strategy: " + name);
  // An output that cannot pay for its own spending only makes the transaction dearer.
  std::erase_if(estimators, [](const auto& e) { return e.effective_amount <= 0; });
  // For example, a target of 100 with effective amounts 60 and 30 sums to 90 < 100, so nothing is
  // returned and no strategy runs.
  if (estimators.empty() || Wide(target_) > total(estimators)) return {};
  return run(name, estimators);
}

// Only listed names reach this point, so the last line serves "standard".
CoinSelector::Estimators CoinSelector::run(std::string_view strategy, const Estimators& estimators) {
  if (strategy == "prefer_confirmed") return prefer_confirmed(estimators);
  if (strategy == "only_confirmed") return only_confirmed(estimators);
  if (strategy == "branch_and_bound") return branch_and_bound(estimators);
  if (strategy == "closest_match") return closest_match(estimators);
  if (strategy == "random_draw") return random_draw(estimators);
  return standard(estimators);
}

// Falls back to every estimator, unconfirmed ones included, when the mined ones alone give no
// selection.
CoinSelector::Estimators CoinSelector::prefer_confirmed(const Estimators& estimators) {
  auto chosen = only_confirmed(estimators);
  return chosen.empty() ? standard(estimators) : chosen;
}

// select only checked the full list against the target, so the mined subset must be checked again
// here.
CoinSelector::Estimators CoinSelector::only_confirmed(const Estimators& estimators) {
  // Usually everything is mined: then there is no subset to copy.
  if (std::all_of(estimators.begin(), estimators.end(), confirmed)) return standard(estimators);
  Estimators mined;
  for (const auto& e : estimators)
    if (confirmed(e)) mined.push_back(e);
  if (mined.empty() || total(mined) < Wide(target_)) return {};
  return standard(mined);
}

// Each later strategy runs only when the one before returned nothing; random_draw can still return
// empty.
CoinSelector::Estimators CoinSelector::standard(const Estimators& estimators) {
  if (auto chosen = branch_and_bound(estimators); !chosen.empty()) return chosen;
  if (auto chosen = closest_match(estimators); !chosen.empty()) return chosen;
  return random_draw(estimators);
}

// Depth-first search for a selection whose total lies in [target, target + cost_of_change],
// the one wasting least (later equal wastes win), bounded by MAXIMUM_TRIES steps per selector.
CoinSelector::Estimators CoinSelector::branch_and_bound(const Estimators& estimators) {
  // The search orders positions, not estimators: copying ten thousand of them (each with its
  // input) cost more than the search.
  std::vector<std::size_t> sorted(estimators.size());
  // Positions are sorted by descending effective amount. The stable sort keeps equal amounts in
  // input order, which the duplicate-skip below relies on when it compares neighbours.
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    return estimators[a].effective_amount > estimators[b].effective_amount;
  });
  const auto at = [&](std::size_t i) -> const OutputEffectiveAmountEstimator& { return estimators[sorted[i]]; };
  // Worked trace with target 100, cost_of_change 10 and amounts 70, 40, 35: taking 70 and 40 gives
  // 110 (waste 10, kept), then 70 and 35 gives 105 (waste 5, kept), then every remaining branch
  // falls short, so 70 and 35 are returned.
  const Wide target = target_, upper = Wide(target_) + cost_of_change_;
  // remaining is the sum of amounts not yet decided. Starting best_waste at cost_of_change means a
  // first selection qualifies only with waste up to that bound.
  Wide current = 0, remaining = total(estimators), best_waste = cost_of_change_;
  std::vector<bool> selection;  // one entry per estimator considered: included or not
  std::optional<std::vector<bool>> best;

  // tries_ is a member, so a second search on the same selector starts with the steps the first
  // one used up.
  while (tries_ < MAXIMUM_TRIES) {
    ++tries_;
    bool backtrack = false;
    // Prune when even every undecided amount cannot lift current to the target, or when current
    // has already passed the upper bound.
    if (current + remaining < target || current > upper) {
      backtrack = true;
    } else if (current >= target) {
      // Reaching the target ends this branch whether or not it is kept: adding more can only
      // increase the waste.
      if (const Wide waste = current - target; waste <= best_waste) {
        best = selection;
        best_waste = waste;
      }
      backtrack = true;
    }
    if (backtrack) {
      // Trailing exclusions are undone first, each giving its amount back to remaining, until the
      // deepest inclusion is found.
      while (!selection.empty() && !selection.back()) {
        remaining += at(selection.size() - 1).effective_amount;
        selection.pop_back();
      }
      if (selection.empty()) break;
      // Turning that inclusion into an exclusion explores the sibling branch; its amount is
      // already out of remaining, so only current changes.
      selection.back() = false;
      current -= at(selection.size() - 1).effective_amount;
      continue;
    }
    const std::size_t next = selection.size();
    if (next >= sorted.size()) break;  // cannot happen with positive amounts; never index past the end
    const auto& candidate = at(next);
    remaining -= candidate.effective_amount;
    // When the previous output was skipped and this one has the same amount and fee, including it
    // would rebuild a selection already tried, so it is excluded at once; remaining still drops by
    // its amount.
    const bool same_as_skipped = !selection.empty() && !selection.back() &&
                                 candidate.effective_amount == at(next - 1).effective_amount &&
                                 candidate.fee == at(next - 1).fee;
    if (same_as_skipped) {
      selection.push_back(false);  // an equivalent branch was already explored
    } else {
      selection.push_back(true);
      current += candidate.effective_amount;
    }
  }
  // exact_match_ is set only when a selection was found, and it stays set for later calls on this
  // selector.
  if (!best) return {};
  exact_match_ = true;
  Estimators chosen;
  // best can be shorter than sorted; positions beyond its end were never included.
  for (std::size_t i = 0; i < best->size(); ++i)
    if ((*best)[i]) chosen.push_back(at(i));
  return chosen;
}

// Picks the smallest single estimator at least target plus cost_of_change, with ties going to the
// first in input order. For example, with target 100, change cost 10 and amounts 150, 115, 109, it
// picks 115.
CoinSelector::Estimators CoinSelector::closest_match(const Estimators& estimators) const {
  const Wide wanted = Wide(target_) + cost_of_change_;
  const OutputEffectiveAmountEstimator* closest = nullptr;
  for (const auto& e : estimators) {
    if (e.effective_amount < wanted) continue;
    if (!closest || e.effective_amount < closest->effective_amount) closest = &e;
  }
  if (!closest) return {};
  return {*closest};
}

// Adds estimators in shuffled order until the sum reaches target plus cost_of_change.
CoinSelector::Estimators CoinSelector::random_draw(const Estimators& estimators) {
  std::vector<std::size_t> shuffled(estimators.size());
  std::iota(shuffled.begin(), shuffled.end(), std::size_t{0});
  std::shuffle(shuffled.begin(), shuffled.end(), random_);
  const Wide wanted = Wide(target_) + cost_of_change_;
  Wide sum = 0;
  Estimators chosen;
  for (std::size_t i : shuffled) {
    sum += estimators[i].effective_amount;
    chosen.push_back(estimators[i]);
    // Stops at the first estimator that crosses the bound, so later ones in the shuffle are not
    // taken.
    if (sum >= wanted) return chosen;
  }
  // Reached when all estimators together meet the target but not target plus cost_of_change, a
  // case select's check lets through.
  return {};
}

}  // namespace vorn::wallet
