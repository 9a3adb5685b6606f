// The ledger's query surface for the API: the wallet's annotations of remote answers, local
// queries forwarded to the wallet database with their optional resolve, collections,
// support sums and the server's status notifications.
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "schema/claim.h"
#include "schema/support.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "wallet/account/account.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"

namespace vorn::wallet::ledger {

using json = nlohmann::json;

namespace {

// A function-local static, so the logger is fetched once on first use and shared by every later
// call.
auto& log() {
  static auto logger = vorn::log::get("vorn.wallet.ledger");
  return logger;
}

// Claim ids bound per statement, well inside the access layer's limit beside the account ids.
constexpr std::size_t kIdSlice = 800;

// Sorts and then drops adjacent duplicates, e.g. {"b","a","b"} becomes {"a","b"}. Each id is then
// queried once, and the search limits set from the list size count it once.
std::vector<std::string> unique_sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Cuts the list into chunks of kIdSlice, e.g. 1700 ids give 800, 800 and 100. An empty list gives
// no chunks, so the per-slice loops run no query at all.
std::vector<std::vector<std::string>> slices(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t start = 0; start < ids.size(); start += kIdSlice) {
    const std::size_t end = std::min(ids.size(), start + kIdSlice);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Built outside coroutines (GCC 12 mishandles braced temporaries in coroutine frames).
db::Constraints claim_ids_in(const std::vector<std::string>& ids) {
  db::Constraints constraints;
  constraints.set("txo.claim_id__in", db::ValueList(ids.begin(), ids.end()));
  return constraints;
}

db::Constraints purchased_ids_in(const std::vector<std::string>& ids) {
  db::Constraints constraints;
  constraints.set("purchased_claim_id__in", db::ValueList(ids.begin(), ids.end()));
  return constraints;
}

// Support amounts per claim id, summed by the database.
db::Constraints support_sums_of(const std::vector<std::string>& ids) {
  db::Constraints constraints = claim_ids_in(ids);
  // Restricts the rows to support outputs, and the group_by makes the SUM in annotate_claims yield
  // one row per claim id.
  constraints.set("txo.txo_type", static_cast<int>(TxoType::support));
  constraints.set("group_by", db::Sql{"txo.claim_id"});
  return constraints;
}

// Read-only filter without channel info for the grouped sums. The two flags and is_spent select
// which supports are summed; annotate_claims passes a different combination for each kind.
TxoFilter support_filter(const std::vector<std::string>& accounts, bool my_input, bool my_output,
                         std::optional<bool> is_spent) {
  TxoFilter filter;
  filter.accounts = accounts;
  filter.is_my_input = my_input;
  filter.is_my_output = my_output;
  filter.is_spent = is_spent;
  filter.no_channel_info = true;
  filter.read_only = true;
  return filter;
}

json claim_ids_search(const std::vector<std::string>& ids) {
  json constraints = json::object();
  constraints["claim_ids"] = ids;
  // The server's default page would cut a longer list short.
  constraints["limit"] = ids.size();
  return constraints;
}

// Used by the stream, channel, collection and support counts, which all go through get_utxo_count
// with this type constraint added.
db::Constraints with_type(db::Constraints constraints, TxoType type) {
  constraints.set("txo_type", static_cast<int>(type));
  return constraints;
}

// Coins: plain payments and purchase payments; claims and supports are not spendable funds.
db::Constraints coins_only(db::Constraints constraints) {
  constraints.set("txo.txo_type__in",
                  db::ValueList{std::int64_t{static_cast<std::int64_t>(TxoType::other)},
                                std::int64_t{static_cast<std::int64_t>(TxoType::purchase)}});
  return constraints;
}

// The object stored under meta["error"] by resolve_local when a URL resolves to an error.
json error_json(const ResolveAnswer::Error& error) {
  json out = json::object();
  out["name"] = error.name;
  out["text"] = error.text;
  return out;
}

// Only support outputs whose data decodes and is signed give a channel id. Unsigned or undecodable
// supports give nullopt, so resolve_local leaves their channel alone.
std::optional<std::string> support_channel_id(const Output& txo) {
  if (!txo.is_support_data()) return std::nullopt;
  const schema::Support* support = txo.can_decode_support();
  if (!support || !support->is_signed()) return std::nullopt;
  return support->signing_channel_id();
}

}  // namespace

// ---- remote answers ----

utils::Awaitable<void> Ledger::annotate_claims(const std::vector<std::string>& account_ids,
                                               std::vector<std::string> claim_ids, const InflateOptions& options,
                                               RemoteAnswer& result) {
  // Deduplicated once here; every query below walks the same slices, one awaited statement per
  // slice in turn.
  claim_ids = unique_sorted(std::move(claim_ids));
  const auto id_slices = slices(claim_ids);
  std::set<std::string> mine;
  // Ownership means an unspent claim held by one of the accounts; the set later marks each answer
  // true or false.
  if (options.include_is_my_output) {
    TxoFilter filter;
    filter.accounts = account_ids;
    filter.is_spent = false;
    filter.no_channel_info = true;
    filter.read_only = true;
    for (const auto& slice : id_slices) {
      const auto owned = co_await db_->get_claims(filter, claim_ids_in(slice));
      for (const auto& txo : owned) mine.insert(txo->claim_id());
    }
  }
  // When one claim id has several purchases, the later one in the database's order overwrites the
  // earlier in this map and becomes the receipt.
  std::map<std::string, OutputPtr> receipts;
  if (options.include_purchase_receipt) {
    for (const auto& slice : id_slices) {
      const auto purchases = co_await db_->get_purchases(account_ids, purchased_ids_in(slice), true);
      // The payment knows its claim through the purchase data beside it.
      for (const auto& txo : purchases)
        if (auto claim_id = txo->purchased_claim_id()) receipts[*claim_id] = txo;
    }
  }
  // One grouped sum per kind of support for all the claims at once.
  auto sums = [&](TxoFilter filter) -> utils::Awaitable<std::map<std::string, std::int64_t>> {
    std::map<std::string, std::int64_t> by_claim;
    for (const auto& slice : id_slices) {
      const auto rows =
          co_await db_->select_txos(db::Sql{"txo.claim_id, COALESCE(SUM(txo.amount), 0)"}, filter, support_sums_of(slice));
      for (const auto& row : rows)
        if (row[0].is_text()) by_claim[row[0].as_text()] = row[1].as_int();
    }
    co_return by_claim;
  };
  std::map<std::string, std::int64_t> sent_supports, sent_tips, received_tips;
  // Sent supports: outputs with the accounts as both input and output, unspent only. Sent tips:
  // the accounts' input but not their output. Received tips: the accounts' output but not their
  // input. Both tip sums count spent and unspent outputs.
  if (options.include_sent_supports) sent_supports = co_await sums(support_filter(account_ids, true, true, false));
  if (options.include_sent_tips)
    sent_tips = co_await sums(support_filter(account_ids, true, false, std::nullopt));
  if (options.include_received_tips)
    received_tips = co_await sums(support_filter(account_ids, false, true, std::nullopt));

  // A claim with no matching rows reads as 0, so a requested sum is always written, never left
  // absent.
  const auto sum_of = [](const std::map<std::string, std::int64_t>& sums, const std::string& claim_id) {
    const auto found = sums.find(claim_id);
    return found == sums.end() ? std::int64_t{0} : found->second;
  };
  for (auto& item : result.answers) {
    // Answers without an output, and non-claim outputs such as channels found by other means, get
    // no annotations.
    if (!item.output || !item.output->is_claim()) continue;
    // inflate_answer's own copy: no one else holds it yet.
    auto copy = std::const_pointer_cast<Output>(item.output);
    const std::string claim_id = copy->claim_id();
    // Written as false as well as true, so a claim the accounts do not hold is marked explicitly.
    if (options.include_is_my_output) copy->is_my_output = mine.contains(claim_id);
    if (options.include_purchase_receipt) {
      const auto found = receipts.find(claim_id);
      // Without a receipt the field keeps whatever the output already had.
      if (found != receipts.end()) copy->purchase_receipt = found->second;
    }
    if (options.include_sent_supports) copy->sent_supports = sum_of(sent_supports, claim_id);
    if (options.include_sent_tips) copy->sent_tips = sum_of(sent_tips, claim_id);
    if (options.include_received_tips) copy->received_tips = sum_of(received_tips, claim_id);
  }
}

// ---- status notifications ----

bool Ledger::process_status_update(std::string address, std::optional<std::string> status) {
  // Returns false without work for an unsubscribed address. Otherwise it queues update_history on
  // update_tasks_ and returns true at once, without waiting for the update.
  if (!subscribed_.contains(address)) {
    // A server must only tell us about what we asked for; an update would query and write
    // for an address no account owns.
    VLOG_INFO(log(), "ignoring a status for {}, an address we did not subscribe", vorn::log::escaped(address, 100));
    return false;
  }
  update_tasks_.add(update_history(std::move(address), std::move(status)));
  return true;
}

// ---- remote queries ----

utils::Awaitable<json> Ledger::sum_supports(std::string server_url, json params) {
  // Passes the server URL and parameters straight to the network layer and returns its answer
  // unchanged.
  co_return co_await network_->sum_supports(std::move(server_url), std::move(params));
}

utils::Awaitable<std::vector<std::shared_ptr<const Output>>> Ledger::resolve_collection(const Output& collection,
                                                                                        std::size_t offset,
                                                                                        std::size_t page_size) {
  schema::Claim claim = collection.claim();
  const std::vector<std::string> all = claim.collection().claims().ids();
  std::vector<std::shared_ptr<const Output>> claims;
  // An offset at or past the end, or a zero page size, returns an empty list without any search.
  if (offset >= all.size() || page_size == 0) co_return claims;
  // The min keeps end inside the list: 10 ids, offset 8, page size 5 give end = 8 + min(5, 2) =
  // 10.
  const std::size_t end = offset + std::min(page_size, all.size() - offset);
  const std::vector<std::string> page(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                      all.begin() + static_cast<std::ptrdiff_t>(end));
  // Only the search uses the deduplicated ids. The result below follows page, so a repeated id
  // repeats its output.
  const json constraints = claim_ids_search(unique_sorted(page));
  // Nobody's annotations: the claims are shown as the chain has them.
  std::vector<Account*> nobody;
  RemoteAnswer found;
  std::string failure;
  // A cancellation is rethrown. Any other failure is logged and gives an empty list rather than a
  // page of nulls.
  try {
    found = co_await claim_search(std::move(nobody), constraints);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) {
    VLOG_ERROR(log(), "Resolve failed while looking up collection claim ids: {}", failure);
    co_return claims;
  }
  std::unordered_map<std::string, std::shared_ptr<const Output>> by_id;
  for (const auto& answer : found.answers)
    if (answer.output && answer.output->is_claim()) by_id.emplace(answer.output->claim_id(), answer.output);
  // The result matches page in length and order; an id the search did not return becomes a nullptr
  // at its position.
  for (const auto& claim_id : page) {
    const auto hit = by_id.find(claim_id);
    claims.push_back(hit == by_id.end() ? nullptr : hit->second);
  }
  co_return claims;
}

// ---- local queries ----

std::vector<Account*> Ledger::accounts_with_ids(const std::vector<std::string>& ids) const {
  std::vector<Account*> out;
  // Keeps the order of accounts_, not of ids. Unknown ids are dropped silently, and a linear scan
  // of ids runs per account.
  for (Account* account : accounts_)
    if (std::find(ids.begin(), ids.end(), account->id()) != ids.end()) out.push_back(account);
  return out;
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::resolve_local(std::vector<std::string> account_ids,
                                                               std::vector<OutputPtr> txos) {
  const std::vector<Account*> accounts = accounts_with_ids(account_ids);
  std::vector<std::string> urls;
  // Only claims whose data decodes have a permanent URL to resolve; the loop below applies the
  // same test, so both passes cover the same outputs.
  for (const auto& txo : txos)
    if (txo->is_claim() && txo->can_decode_claim()) urls.push_back(txo->permanent_url());
  if (!urls.empty()) {
    const auto resolved = co_await resolve(accounts, unique_sorted(std::move(urls)));
    for (auto& txo : txos) {
      if (!txo->is_claim() || !txo->can_decode_claim()) continue;
      const auto found = resolved.find(txo->permanent_url());
      if (found == resolved.end()) continue;
      const ResolveAnswer& answer = found->second;
      if (answer.output) {
        // The chain's view of the claim, with what the wallet knows of its own output. A
        // local output without a channel only means the channel is not ours.
        auto replaced = std::make_shared<Output>(*answer.output);
        // The resolved channel is saved first because update_annotations may clear it. It is
        // restored only when the local annotations left none.
        const auto resolved_channel = replaced->channel;
        replaced->update_annotations(txo.get());
        if (!replaced->channel) replaced->channel = resolved_channel;
        // The receipt comes from the local output, which the resolved copy does not carry.
        replaced->purchase_receipt = txo->purchase_receipt;
        // Only the vector's pointer changes; the local output itself is left as it was for any
        // other holder.
        txo = std::move(replaced);
      } else if (answer.error) {
        // Copies any existing meta, adds the error, and installs a new const JSON, so the previous
        // meta object is never modified.
        json meta = txo->meta ? *txo->meta : json::object();
        meta["error"] = error_json(*answer.error);
        txo->meta = std::make_shared<const json>(std::move(meta));
      }
    }
  }

  // Runs on the outputs as they are after the resolve step, including replaced ones, and only
  // signed supports contribute a channel id.
  std::vector<std::string> channel_ids;
  for (const auto& txo : txos)
    if (auto id = support_channel_id(*txo)) channel_ids.push_back(std::move(*id));
  if (channel_ids.empty()) co_return txos;
  channel_ids = unique_sorted(std::move(channel_ids));
  const json constraints = claim_ids_search(channel_ids);
  // An exception from this search is not caught here, unlike in resolve_collection and
  // get_purchases, so it reaches the caller.
  const RemoteAnswer found = co_await claim_search(accounts, constraints);
  std::unordered_map<std::string, std::shared_ptr<const Output>> channels;
  for (const auto& answer : found.answers)
    if (answer.output && answer.output->is_claim()) channels.emplace(answer.output->claim_id(), answer.output);
  for (auto& txo : txos) {
    const auto id = support_channel_id(*txo);
    if (!id) continue;
    const auto hit = channels.find(*id);
    // Supports whose channel the search did not return keep their current channel value.
    if (hit != channels.end()) txo->channel = hit->second;
  }
  co_return txos;
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_txos(TxoFilter filter, db::Constraints constraints,
                                                          bool resolve) {
  // The account ids are copied before filter is moved into the database call, because
  // resolve_local still needs them afterwards.
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_txos(std::move(filter), std::move(constraints));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_txo_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_txo_count(std::move(filter), std::move(constraints));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_utxos(TxoFilter filter, db::Constraints constraints) {
  // Restricted to coin outputs, so claims and supports are never listed as spendable funds.
  co_return co_await db_->get_utxos(std::move(filter), coins_only(std::move(constraints)));
}

utils::Awaitable<std::int64_t> Ledger::get_utxo_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_utxo_count(std::move(filter), coins_only(std::move(constraints)));
}

utils::Awaitable<std::vector<TransactionPtr>> Ledger::get_transactions(std::vector<std::string> accounts,
                                                                       db::Constraints constraints, bool read_only) {
  co_return co_await db_->get_transactions(std::move(accounts), std::move(constraints), read_only);
}

utils::Awaitable<std::int64_t> Ledger::get_transaction_count(std::vector<std::string> accounts,
                                                             db::Constraints constraints, bool read_only) {
  co_return co_await db_->get_transaction_count(std::move(accounts), std::move(constraints), read_only);
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_claims(TxoFilter filter, db::Constraints constraints,
                                                            bool resolve, std::vector<std::string> claim_types) {
  // Copied for the same reason as in get_txos: filter is moved away before the resolve.
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_claims(std::move(filter), std::move(constraints), std::move(claim_types));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_claim_count(TxoFilter filter, db::Constraints constraints,
                                                       std::vector<std::string> claim_types) {
  co_return co_await db_->get_claim_count(std::move(filter), std::move(constraints), std::move(claim_types));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_streams(TxoFilter filter, db::Constraints constraints,
                                                             bool resolve) {
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_streams(std::move(filter), std::move(constraints));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_stream_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_utxo_count(std::move(filter), with_type(std::move(constraints), TxoType::stream));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_channels(TxoFilter filter, db::Constraints constraints,
                                                              bool resolve) {
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_channels(std::move(filter), std::move(constraints));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_channel_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_utxo_count(std::move(filter), with_type(std::move(constraints), TxoType::channel));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_collections(TxoFilter filter, db::Constraints constraints,
                                                                 std::size_t resolve_claims, bool resolve) {
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_collections(std::move(filter), std::move(constraints));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  // resolve_claims is a page size: each collection gets its first resolve_claims entries from
  // offset 0, and the collections are resolved one after another.
  if (resolve_claims > 0)
    for (auto& collection : txos) collection->claims = co_await resolve_collection(*collection, 0, resolve_claims);
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_collection_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_utxo_count(std::move(filter), with_type(std::move(constraints), TxoType::collection));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_supports(TxoFilter filter, db::Constraints constraints,
                                                              bool resolve) {
  const auto accounts = filter.accounts;
  auto txos = co_await db_->get_supports(std::move(filter), std::move(constraints));
  if (resolve) txos = co_await resolve_local(accounts, std::move(txos));
  co_return txos;
}

utils::Awaitable<std::int64_t> Ledger::get_support_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_utxo_count(std::move(filter), with_type(std::move(constraints), TxoType::support));
}

utils::Awaitable<std::vector<OutputPtr>> Ledger::get_purchases(std::vector<std::string> accounts,
                                                               db::Constraints constraints, bool resolve,
                                                               bool read_only) {
  // accounts is not moved here because accounts_with_ids needs it for the claim search below.
  auto purchases = co_await db_->get_purchases(accounts, std::move(constraints), read_only);
  // Without resolve, or with no purchases, the database rows are returned as they are, with no
  // search.
  if (!resolve || purchases.empty()) co_return purchases;
  std::vector<std::string> claim_ids;
  for (const auto& purchase : purchases)
    if (auto id = purchase->purchased_claim_id()) claim_ids.push_back(std::move(*id));
  // Purchases without a purchased claim id give nothing to search; if none have one, no search
  // runs.
  if (claim_ids.empty()) co_return purchases;
  const json search = claim_ids_search(unique_sorted(std::move(claim_ids)));
  RemoteAnswer found;
  std::string failure;
  try {
    found = co_await claim_search(accounts_with_ids(accounts), search);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    failure = e.what();
  }
  // The purchases are still worth listing without their claims.
  if (!failure.empty()) VLOG_ERROR(log(), "Resolve failed while looking up purchased claim ids: {}", failure);
  std::unordered_map<std::string, std::shared_ptr<const Output>> by_id;
  for (const auto& answer : found.answers)
    if (answer.output && answer.output->is_claim()) by_id.emplace(answer.output->claim_id(), answer.output);
  // Each purchase gets purchased_claim set, to nullptr when its id was missing or the search
  // failed, so no earlier value survives.
  for (auto& purchase : purchases) {
    const auto id = purchase->purchased_claim_id();
    const auto hit = id ? by_id.find(*id) : by_id.end();
    purchase->purchased_claim = hit == by_id.end() ? nullptr : hit->second;
  }
  co_return purchases;
}

utils::Awaitable<std::int64_t> Ledger::get_purchase_count(std::vector<std::string> accounts,
                                                          db::Constraints constraints, bool read_only) {
  co_return co_await db_->get_purchase_count(std::move(accounts), std::move(constraints), read_only);
}

utils::Awaitable<std::int64_t> Ledger::get_txo_sum(TxoFilter filter, db::Constraints constraints) {
  co_return co_await db_->get_txo_sum(std::move(filter), std::move(constraints));
}

utils::Awaitable<std::vector<std::pair<std::string, std::int64_t>>> Ledger::get_txo_plot(
    TxoFilter filter, db::Constraints constraints, std::optional<std::string> start_day, std::int64_t days_back,
    std::optional<std::string> end_day, std::optional<std::int64_t> days_after) {
  // The chain tip's day is estimated from the local header height and handed to the database
  // together with the range arguments.
  const double tip_day = headers_->estimated_julian_day(local_height());
  co_return co_await db_->get_txo_plot(std::move(filter), std::move(constraints), std::move(start_day), days_back,
                                       std::move(end_day), days_after, tip_day);
}

}  // namespace vorn::wallet::ledger
