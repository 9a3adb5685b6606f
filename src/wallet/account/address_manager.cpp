/*
 * Keeps an account's address chains stocked in the ledger's wallet database and hands out
 * addresses from them. Every chain query passes through chain_constraints, which adds the account
 * id and chain number and, for usable lookups, the subclass's usage limit and a least-used-first
 * order. New keys are made only under the manager's lock: ensure_address_gap and
 * get_or_create_usable_address take it, the subclass's ensure_gap_locked works out how many keys
 * are missing, and derive_and_store derives, writes and announces them. Deterministic chains keep
 * gap_ unused children after the newest index; a single-key chain stores its root's address once.
 */
#include "wallet/account/address_manager.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "error/errors.h"
#include "utils/random.h"
#include "utils/task_group.h"
#include "wallet/account/account.h"

namespace vorn::wallet {

using json = nlohmann::ordered_json;

namespace {

// An absent key gives the fallback. A present value that is not an integer, or lies outside [low,
// high], throws rather than being clamped: for example, "gap": 150000 against MAX_GAP 100000 is
// refused.
std::int64_t setting(const json& settings, const char* key, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) {
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  if (!found->is_number_integer() || found->get<std::int64_t>() < low || found->get<std::int64_t>() > high)
    throw error::ValueError(std::string("Address generator setting '") + key + "' must be an integer from " +
                            std::to_string(low) + " to " + std::to_string(high) + ".");
  return found->get<std::int64_t>();
}

// A uniform pick; the choice needs no secrecy, only no bias.
std::size_t pick(std::size_t size) {
  // The eight random bytes are packed big-endian into a 64-bit seed. size must be at least 1,
  // because the range's upper bound is size - 1; the only caller passes a non-empty record list.
  const auto bytes = utils::random_bytes(8);
  std::uint64_t value = 0;
  for (const auto byte : bytes) value = value << 8 | byte;
  std::mt19937_64 generator(value);
  return std::uniform_int_distribution<std::size_t>(0, size - 1)(generator);
}

// Constraint maps are built outside coroutines: GCC 12 cannot keep the literals they are
// made of in a coroutine frame.
db::Constraints ordered(db::Sql order, std::optional<std::int64_t> limit = std::nullopt) {
  db::Constraints constraints;
  constraints.set("order_by", std::move(order));
  if (limit) constraints.set("limit", *limit);
  return constraints;
}

db::Constraints limited(std::int64_t limit) {
  db::Constraints constraints;
  constraints.set("limit", limit);
  return constraints;
}

}  // namespace

db::Constraints AddressManager::chain_constraints(bool only_usable, db::Constraints constraints) const {
  if (only_usable) {
    constrain_usable(constraints);
    // An order given by the caller is kept. The default puts the least used first, then the lowest
    // index.
    if (!constraints.contains("order_by")) constraints.set("order_by", db::Sql{"used_times ASC, n ASC"});
  }
  // Account and chain are added to every query, so records of other accounts or chains never come
  // back.
  constraints.set("accounts", std::vector<std::string>{account_.id()});
  constraints.set("chain", chain_number_);
  return constraints;
}

AddressManager::AddressManager(Account& account, crypto::PublicKey public_key, int chain_number)
    : account_(account), public_key_(std::move(public_key)), chain_number_(chain_number) {}

utils::Awaitable<std::vector<AddressRecord>> AddressManager::get_address_records(bool only_usable,
                                                                                 db::Constraints constraints) {
  co_return co_await account_.ledger()->db().get_addresses(chain_constraints(only_usable, std::move(constraints)));
}

utils::Awaitable<std::vector<std::string>> AddressManager::get_addresses(bool only_usable,
                                                                         db::Constraints constraints) {
  const auto records = co_await get_address_records(only_usable, std::move(constraints));
  std::vector<std::string> addresses;
  addresses.reserve(records.size());
  for (const auto& record : records) addresses.push_back(record.address);
  co_return addresses;
}

utils::Awaitable<std::vector<std::string>> AddressManager::ensure_address_gap() {
  auto guard = co_await lock_.lock();
  co_return co_await ensure_gap_locked();
}

utils::Awaitable<std::string> AddressManager::get_or_create_usable_address() {
  auto guard = co_await lock_.lock();
  // At most ten usable records, least used first; pick then chooses one of them uniformly.
  auto records = co_await get_address_records(true, limited(10));
  if (records.empty()) {
    // ensure_gap_locked is called directly because the lock is already held here;
    // ensure_address_gap would try to take it a second time.
    const auto added = co_await ensure_gap_locked();
    // front is the lowest newly derived index.
    if (!added.empty()) co_return added.front();
    // The gap was full of addresses used up to their limit: nothing usable exists.
    records = co_await get_address_records(true, limited(10));
    if (records.empty()) throw error::ValueError("No usable address is left in this chain.");
  }
  co_return records[pick(records.size())].address;
}

utils::Awaitable<std::vector<std::string>> AddressManager::derive_and_store(std::int64_t start, std::int64_t count) {
  // Deriving outside the lock could let two callers derive and store the same index.
  if (!lock_.locked()) throw error::ValueError("Should not be called outside of address_generator_lock.");
  // Slices are stored while the next is derived: the database's writer thread works beside
  // the loop instead of after it.
  constexpr std::int64_t kSlice = 250;
  utils::TaskGroup writes(co_await boost::asio::this_coro::executor);
  std::optional<utils::Task<void>> pending;
  std::vector<std::string> addresses;
  addresses.reserve(static_cast<std::size_t>(count));
  // Example: start 0 and count 600 give the slices [0,250), [250,500) and [500,600), which are
  // derived and written one after another.
  for (std::int64_t from = start; from < start + count; from += kSlice) {
    const std::int64_t to = std::min(start + count, from + kSlice);
    std::vector<AddressKey> rows;
    rows.reserve(static_cast<std::size_t>(to - from));
    for (std::int64_t index = from; index < to; ++index) {
      const crypto::PublicKey key = get_public_key(index);
      const auto& pubkey = key.pubkey_bytes();
      const auto& chain_code = key.chain_code();
      rows.push_back({key.address(), Bytes(pubkey.begin(), pubkey.end()), Bytes(chain_code.begin(), chain_code.end()),
                      key.n(), key.depth()});
      addresses.push_back(key.address());
    }
    // Each slice's write is queued only after the previous write finishes, so at most one write is
    // outstanding while the next slice is derived.
    if (pending) co_await pending->wait();
    pending = writes.add(account_.ledger()->db().add_keys(account_.id(), chain_number_, std::move(rows)));
  }
  // The last slice is stored before the announcement, so listeners are told only about addresses
  // that are already in the database.
  if (pending) co_await pending->wait();
  // This is called with the chain's lock still held, as AccountLedger::announce_addresses expects.
  co_await account_.ledger()->announce_addresses(*this, addresses);
  co_return addresses;
}

// ---- deterministic chains ----

HierarchicalDeterministic::HierarchicalDeterministic(Account& account, int chain_number, std::int64_t gap,
                                                     std::int64_t maximum_uses_per_address)
    : AddressManager(account, account.public_key().child(chain_number), chain_number),
      gap_(gap),
      maximum_uses_per_address_(maximum_uses_per_address) {}

void HierarchicalDeterministic::set_gap(std::int64_t gap) {
  if (gap < 0 || gap > MAX_GAP) throw error::ValueError("Address gap out of range.");
  gap_ = gap;
}

crypto::PublicKey HierarchicalDeterministic::get_public_key(std::int64_t index) const {
  return public_key_.child(index);
}

crypto::PrivateKey HierarchicalDeterministic::get_private_key(std::int64_t index) const {
  const auto& root = account_.private_key();
  if (!root) throw error::ValueError("Cannot get private key on encrypted wallet account.");
  return root->child(chain_number_).child(index);
}

utils::Awaitable<std::vector<std::string>> HierarchicalDeterministic::ensure_gap_locked() {
  // Only the index and use of each: every history update asks, and whole records carry
  // their histories.
  const auto newest = co_await account_.ledger()->db().select_addresses(
      db::Sql{"n, used_times"}, chain_constraints(false, ordered(db::Sql{"n DESC"}, gap_)));
  std::int64_t unused = 0;
  for (const auto& row : newest) {
    // The run of unused addresses counts down from the newest, and the first used one stops it.
    // Example: with gap 20, the five newest unused and the sixth used, unused is 5 and 15 keys are
    // derived starting at the newest n + 1.
    if (row[1].as_int() != 0) break;
    ++unused;
  }
  // A gap of 0 always returns here, even for an empty chain.
  if (unused >= gap_) co_return std::vector<std::string>{};
  // An empty chain starts at index 0.
  const std::int64_t start = newest.empty() ? 0 : newest.front()[0].as_int() + 1;
  co_return co_await derive_and_store(start, gap_ - unused);
}

void HierarchicalDeterministic::constrain_usable(db::Constraints& constraints) const {
  // With maximum_uses_per_address 0, no record passes used_times < 0, so no address is ever usable
  // and get_or_create_usable_address throws.
  constraints.set("used_times__lt", maximum_uses_per_address_);
}

utils::Awaitable<int> HierarchicalDeterministic::get_max_gap() {
  const auto records = co_await get_address_records(false, ordered(db::Sql{"n ASC"}));
  // A trailing run of unused addresses is not counted, because no used address closes it. Example:
  // used, unused, unused, used, unused, unused, unused gives 2.
  int max_gap = 0, current = 0;
  for (const auto& record : records) {
    if (record.used_times == 0) {
      ++current;
    } else {
      max_gap = std::max(max_gap, current);
      current = 0;
    }
  }
  co_return max_gap;
}

void HierarchicalDeterministic::check_settings(const json& settings) {
  if (!settings.is_object()) throw error::ValueError("Address chain settings must be a JSON object.");
  // The values are only validated and the fallbacks are discarded. The ranges match merge's, so an
  // entry that passes here also passes merge.
  setting(settings, "gap", 0, 0, MAX_GAP);
  setting(settings, "maximum_uses_per_address", 0, 0, INT32_MAX);
}

void HierarchicalDeterministic::merge(const json& settings) {
  if (!settings.is_object()) throw error::ValueError("Address chain settings must be a JSON object.");
  // Both read before either is taken, so a bad one changes nothing.
  const auto gap = setting(settings, "gap", gap_, 0, MAX_GAP);
  const auto uses = setting(settings, "maximum_uses_per_address", maximum_uses_per_address_, 0, INT32_MAX);
  gap_ = gap;
  maximum_uses_per_address_ = uses;
}

json HierarchicalDeterministic::to_dict_instance() const {
  json out = json::object();
  out["gap"] = gap_;
  out["maximum_uses_per_address"] = maximum_uses_per_address_;
  return out;
}

std::pair<std::unique_ptr<AddressManager>, std::unique_ptr<AddressManager>> HierarchicalDeterministic::from_dict(
    Account& account, const json& generator) {
  const auto chain = [&](const char* key, std::int64_t default_gap) -> std::pair<std::int64_t, std::int64_t> {
    const auto found = generator.find(key);
    // An absent or null chain takes the default gap and one use per address.
    if (found == generator.end() || found->is_null()) return {default_gap, 1};
    if (!found->is_object()) throw error::ValueError(std::string("Address chain '") + key + "' must be a JSON object.");
    return {setting(*found, "gap", default_gap, 0, MAX_GAP),
            setting(*found, "maximum_uses_per_address", 1, 0, INT32_MAX)};
  };
  // The defaults are a receiving gap of 20 and a change gap of 6.
  const auto receiving = chain("receiving", 20);
  const auto change = chain("change", 6);
  return {std::make_unique<HierarchicalDeterministic>(account, crypto::KeyPath::RECEIVE, receiving.first,
                                                      receiving.second),
          std::make_unique<HierarchicalDeterministic>(account, crypto::KeyPath::CHANGE, change.first, change.second)};
}

// ---- single key ----

SingleKey::SingleKey(Account& account) : AddressManager(account, account.public_key(), 0) {}

// The index is ignored and every index yields the root key, so the chain has a single address.
crypto::PublicKey SingleKey::get_public_key(std::int64_t) const { return public_key_; }

crypto::PrivateKey SingleKey::get_private_key(std::int64_t) const {
  const auto& root = account_.private_key();
  if (!root) throw error::ValueError("Cannot get private key on encrypted wallet account.");
  return *root;
}

// A single address has no run of unused addresses to measure.
utils::Awaitable<int> SingleKey::get_max_gap() { co_return 0; }

utils::Awaitable<std::vector<std::string>> SingleKey::ensure_gap_locked() {
  // One stored record is enough: index 0 is the only address this chain can have.
  const auto records = co_await get_address_records(false, limited(1));
  if (!records.empty()) co_return std::vector<std::string>{};
  co_return co_await derive_and_store(0, 1);
}

json address_generator_to_dict(const AddressManager& receiving, const AddressManager& change) {
  json out = json::object();
  out["name"] = std::string(receiving.name());
  // Only deterministic chains carry per-chain settings; a single-key entry holds just its name.
  if (receiving.name() == HierarchicalDeterministic::NAME) {
    out["receiving"] = receiving.to_dict_instance();
    out["change"] = change.to_dict_instance();
  }
  return out;
}

}  // namespace vorn::wallet
