// The wallet's transactions as a history: what each did to the accounts' balance, in VRC text.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/errors.h"
#include "wallet/account/account.h"
#include "wallet/amount.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"

namespace vorn::wallet::ledger {

using json = nlohmann::json;

namespace {

// An unknown spent state (nullopt) becomes JSON null rather than false.
json flag(const std::optional<bool>& value) { return value ? json(*value) : json(nullptr); }

// The fields every entry has; the callers add "is_spent" (abandons have none) and "is_tip".
json entry(const Output& txo, const crypto::Network& network, std::int64_t balance_delta, bool with_name = true) {
  json item = json::object();
  const auto address = txo.get_address(network);
  // An output whose script gives no address on this network gets null.
  item["address"] = address ? json(*address) : json(nullptr);
  item["balance_delta"] = dewies_to_vrc(balance_delta);
  item["amount"] = dewies_to_vrc(txo.amount());
  if (with_name) {
    item["claim_id"] = txo.claim_id();
    item["claim_name"] = txo.claim_name();
  }
  item["nout"] = txo.position() ? json(*txo.position()) : json(nullptr);
  return item;
}

// "YYYY-MM-DD HH:MM" in local time.
json local_date(std::int64_t timestamp) {
  // Failures of localtime_r or strftime give null instead of a malformed date; strftime returns 0
  // when the text would not fit the 32 bytes.
  const auto time = static_cast<std::time_t>(timestamp);
  std::tm local{};
  if (!::localtime_r(&time, &local)) return nullptr;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return nullptr;
  return std::string(text);
}

json history_item(const Transaction& tx, const Headers& headers, int tip_height, const crypto::Network& network) {
  json item = json::object();
  item["txid"] = tx.id();
  const auto timestamp = headers.estimated_timestamp(tx.height);
  item["timestamp"] = timestamp ? json(*timestamp) : json(nullptr);
  // An unconfirmed transaction (height 0 or below) gets no date even when a timestamp is
  // estimated, and 0 confirmations.
  item["date"] = tx.height > 0 && timestamp ? local_date(*timestamp) : json(nullptr);
  // The block holding the transaction counts as one: tip 100 and height 98 give 100 + 1 - 98 = 3
  // confirmations.
  item["confirmations"] = tx.height > 0 ? tip_height + 1 - tx.height : 0;

  bool all_inputs_mine = true;
  // Only a plain true counts, so a single input not known to be ours makes the fee not ours.
  for (const Input& txi : tx.inputs()) all_inputs_mine = all_inputs_mine && txi.is_my_input() == true;
  // Fees are ours only when we paid for every input.
  const std::int64_t net = tx.net_account_balance();
  if (all_inputs_mine) {
    const std::int64_t fee = tx.fee();
    // Adding the fee back keeps it out of the value: a net of -1.5 VRC with a fee of 0.01 gives
    // value -1.49 and fee -0.01.
    item["value"] = dewies_to_vrc(checked_add(net, fee));
    item["fee"] = dewies_to_vrc(-fee);
  } else {
    item["value"] = dewies_to_vrc(net);
    item["fee"] = "0.0";
  }

  json claims = json::array();
  for (const Output* txo : tx.my_claim_outputs()) {
    // Creating a claim takes its amount out of the balance, hence the negative delta.
    json e = entry(*txo, network, -txo->amount());
    e["is_spent"] = flag(txo->is_spent);
    claims.push_back(std::move(e));
  }

  json updates = json::array();
  for (const Output* txo : tx.my_update_outputs()) {
    std::optional<std::int64_t> delta;
    if (all_inputs_mine) {
      // Our own update: what the claim held before it less what it holds now. Without the
      // spent claim in hand there is nothing to compare with.
      const std::string claim_id = txo->claim_id();
      for (const Input& txi : tx.inputs()) {
        const auto& spent = txi.txo_ref().txo();
        // Only an input spending a claim or support with the same claim id counts, and the first
        // match is used.
        if (!spent || !(spent->is_claim() || spent->is_support()) || spent->claim_id() != claim_id) continue;
        // A claim that held 2.0 VRC and an update that holds 1.5 give a delta of 0.5 back to the
        // balance.
        delta = checked_sub(spent->amount(), txo->amount());
        break;
      }
    } else {
      delta = 0;  // someone else's claim handed to us
    }
    // An update of our own with no matching spent claim is left out of update_info.
    if (!delta) continue;
    json e = entry(*txo, network, *delta);
    e["is_spent"] = flag(txo->is_spent);
    updates.push_back(std::move(e));
  }

  json supports = json::array();
  for (const Output* txo : tx.my_support_outputs()) {
    // Supports paid from our inputs cost their amount. Supports others sent to our claims are tips
    // received, so their delta is positive.
    json e = entry(*txo, network, all_inputs_mine ? -txo->amount() : txo->amount());
    e["is_tip"] = !all_inputs_mine;
    e["is_spent"] = flag(txo->is_spent);
    supports.push_back(std::move(e));
  }
  if (all_inputs_mine) {
    // When every input is ours, supports we sent to claims that are not ours are listed too, as
    // tips given.
    for (const Output* txo : tx.other_support_outputs()) {
      json e = entry(*txo, network, -txo->amount());
      e["is_tip"] = true;
      e["is_spent"] = flag(txo->is_spent);
      supports.push_back(std::move(e));
    }
  }

  json abandons = json::array();
  // Abandoning returns the claim's amount to the balance, so the delta is positive; abandons carry
  // no is_spent.
  for (const auto& txo : tx.my_abandon_outputs()) abandons.push_back(entry(*txo, network, txo->amount()));

  json purchases = json::array();
  for (const Output* txo : tx.any_purchase_outputs()) {
    // A purchase names the purchased claim in place of the output's own claim fields.
    json e = entry(*txo, network, all_inputs_mine ? -txo->amount() : txo->amount(), false);
    const auto claim_id = txo->purchased_claim_id();
    e["claim_id"] = claim_id ? json(*claim_id) : json(nullptr);
    e["is_spent"] = flag(txo->is_spent);
    purchases.push_back(std::move(e));
  }

  item["claim_info"] = std::move(claims);
  item["update_info"] = std::move(updates);
  item["support_info"] = std::move(supports);
  item["abandon_info"] = std::move(abandons);
  item["purchase_info"] = std::move(purchases);
  return item;
}

std::vector<std::string> account_ids(const std::vector<Account*>& accounts) {
  // Without accounts nothing is "ours" and no balance change can be told.
  if (accounts.empty()) throw error::ValueError("'accounts' argument required for a transaction history");
  std::vector<std::string> ids;
  ids.reserve(accounts.size());
  for (const Account* account : accounts) ids.push_back(account->id());
  return ids;
}

}  // namespace

utils::Awaitable<json> Ledger::get_transaction_history(std::vector<Account*> accounts, db::Constraints constraints,
                                                       bool read_only) {
  // Throws before the database is queried when no accounts are given.
  const std::vector<std::string> ids = account_ids(accounts);
  const auto txs = co_await db_->get_transactions(ids, std::move(constraints), read_only);
  json history = json::array();
  // The tip height is read once, so every entry's confirmations count from the same tip.
  const int tip = local_height();
  for (const auto& tx : txs) history.push_back(history_item(*tx, *headers_, tip, network()));
  co_return history;
}

utils::Awaitable<std::int64_t> Ledger::get_transaction_history_count(std::vector<Account*> accounts,
                                                                     db::Constraints constraints, bool read_only) {
  const std::vector<std::string> ids = account_ids(accounts);
  // Same account requirement and constraints as the history, counted by the database without
  // building any entries.
  co_return co_await db_->get_transaction_count(ids, std::move(constraints), read_only);
}

}  // namespace vorn::wallet::ledger
