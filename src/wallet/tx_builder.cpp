/*
 * Builds and funds wallet transactions. The entry points (pay, claim_create, claim_update,
 * support, purchase, spend_time_lock) assemble outputs and any inputs, then pass them to create.
 * create adds the ledger's spendable coins until the effective input sum covers the base fee plus
 * the outputs' amounts and fees, and pays any surplus above DUST to a change address. All funding
 * accounts and the change account must share one ledger and one wallet, which is checked before
 * funding and before signing. If anything fails, create hands the transaction to the ledger's
 * release_tx and rethrows.
 */
#include "wallet/tx_builder.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>

#include "crypto/address.h"
#include "error/errors.h"
#include "schema/claim_id.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "utils/log.h"
#include "wallet/amount.h"

namespace vorn::wallet {

namespace {

// A view of the text's bytes, not a copy; it is valid only while the text's storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Claim and support signatures made before funding cover this constant instead of the real first
// input, which is not known yet.
std::span<const std::uint8_t> placeholder_first_input() { return as_bytes(schema::PLACEHOLDER_FIRST_INPUT_ID); }

// What a change output costs: a pay-to-pubkey-hash output with a 32-byte stand-in hash
// (46 bytes), so the estimate never comes out short.
std::int64_t change_output_fee(const FeeRates& rates) {
  // The fee comes from the output's serialised size, so the amount chosen here does not matter.
  return Output::pay_pubkey_hash(COIN, NULL_HASH32).get_fee(rates);
}

}  // namespace

// The first funding account sets the ledger and wallet, and every other account is compared by
// pointer. With no funding accounts but a change account, the change account's ledger is compared
// with null, so the "Change account must use same ledger" error is raised before "No ledger
// found."
LedgerAndWallet ensure_all_have_same_ledger_and_wallet(std::span<AccountBase* const> funding_accounts,
                                                       const AccountBase* change_account) {
  Ledger* ledger = nullptr;
  const Wallet* wallet = nullptr;
  for (const AccountBase* account : funding_accounts) {
    if (!ledger) ledger = account->ledger();
    if (ledger != account->ledger())
      throw error::ValueError("All funding accounts used to create a transaction must be on the same ledger.");
    if (!wallet) wallet = account->wallet();
    if (wallet != account->wallet())
      throw error::ValueError("All funding accounts used to create a transaction must be from the same wallet.");
  }
  if (change_account) {
    if (change_account->ledger() != ledger)
      throw error::ValueError("Change account must use same ledger as funding accounts.");
    if (change_account->wallet() != wallet)
      throw error::ValueError("Change account must use same wallet as funding accounts.");
  }
  if (!ledger) throw error::ValueError("No ledger found.");
  if (!wallet) throw error::ValueError("No wallet found.");
  return {ledger, wallet};
}

utils::Awaitable<Transaction> create(std::vector<Input> inputs, std::vector<Output> outputs,
                                     std::vector<AccountBase*> funding_accounts, AccountBase* change_account, bool sign_it) {
  // Inputs and outputs go in first, so the base fee and the sums below already count them.
  Transaction tx;
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  // No structured bindings: GCC 12 mishandles them in coroutine frames.
  const LedgerAndWallet shared = ensure_all_have_same_ledger_and_wallet(funding_accounts, change_account);
  Ledger* const ledger = shared.ledger;
  const FeeRates rates = ledger->fee_rates();

  // The error is kept rather than handled inside the catch, because co_await may not appear in a
  // handler and release_tx must be awaited.
  std::exception_ptr failure;
  std::string reason;
  try {
    // cost is the base fee plus every output's amount and fee. payment is the given inputs'
    // amounts less the fee of spending each one.
    std::int64_t cost = checked_add(tx.get_base_fee(rates), tx.get_total_output_sum(rates));
    std::int64_t payment = tx.get_effective_input_sum(rates);
    // There are at most five rounds; the loop stops at the first round that ends with an output.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (payment < cost) {
        // The ledger is asked only for the shortfall. Each coin it returns carries its effective
        // amount and a ready input.
        auto spendables = co_await ledger->get_spendable_utxos(checked_sub(cost, payment), funding_accounts);
        if (spendables.empty()) throw error::InsufficientFundsError();
        std::vector<Input> added;
        added.reserve(spendables.size());
        for (auto& spendable : spendables) {
          payment = checked_add(payment, spendable.effective_amount);
          added.push_back(std::move(spendable.txi));
        }
        tx.add_inputs(std::move(added));
      }
      // This is recomputed after coins are added, because the new inputs grow the base fee.
      const std::int64_t cost_of_change = checked_add(tx.get_base_fee(rates), change_output_fee(rates));
      if (payment > cost) {
        // For example, payment 10000, cost 6000 and cost_of_change 3000 give change of 1000, which
        // becomes an output only if it exceeds DUST.
        const std::int64_t change_amount = checked_sub(checked_sub(payment, cost), cost_of_change);
        if (change_amount > DUST) {
          if (!change_account) throw error::ValueError("A change account is needed for the change.");
          const std::string address = co_await change_account->get_or_create_usable_change_address();
          Output change = Output::pay_pubkey_hash(change_amount, crypto::address_to_hash160(address));
          // The change output is marked as an internal transfer because the change account belongs
          // to the same wallet.
          change.is_internal_transfer = true;
          std::vector<Output> change_outputs;
          change_outputs.push_back(std::move(change));
          tx.add_outputs(std::move(change_outputs));
        }
      }
      if (!tx.outputs().empty()) break;
      // Nothing to pay and too little for change: ask for enough to make change.
      cost = checked_add(cost, checked_add(cost_of_change, 1));
    }
    // Signing is inside the try, so a missing key also leads to release_tx.
    if (sign_it) co_await sign(tx, funding_accounts);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    reason = e.what();
  }
  if (failure) {
    static const auto logger = log::get("vorn.wallet");
    VLOG_WARNING(logger, "Failed to create transaction: {}", reason);
    // The transaction is released through the ledger before the error reaches the caller.
    co_await ledger->release_tx(tx);
    std::rethrow_exception(failure);
  }
  co_return tx;
}

// Only the funding accounts are checked, since no change account is given here.
utils::Awaitable<void> sign(Transaction& tx, std::vector<AccountBase*> funding_accounts,
                            std::vector<crypto::PrivateKey> extra_keys) {
  const LedgerAndWallet shared = ensure_all_have_same_ledger_and_wallet(funding_accounts);
  std::vector<crypto::PrivateKey> keys;
  for (const Input& input : tx.inputs()) {
    const auto& txo = input.txo_ref().txo();
    // Keys are looked up only for inputs whose spent output is known and pays a pubkey hash. Other
    // inputs, such as time locks, depend on extra_keys. When a key cannot be found, tx.sign raises
    // its error.
    if (!txo || !txo->is_pubkey_hash()) continue;
    auto address = txo->get_address(shared.ledger->network());
    if (!address) continue;
    auto key = co_await shared.ledger->get_private_key_for_address(*shared.wallet, std::move(*address));
    if (key) keys.push_back(std::move(*key));
  }
  tx.sign(keys, extra_keys);
}

utils::Awaitable<Transaction> pay(std::int64_t amount, std::string address, std::vector<AccountBase*> funding_accounts,
                                  AccountBase* change_account) {
  std::vector<Output> outputs;
  // No inputs are given; create funds the payment and the output is signed.
  outputs.push_back(Output::pay_pubkey_hash(amount, crypto::address_to_hash160(address)));
  std::vector<Input> inputs;
  co_return co_await create(std::move(inputs), std::move(outputs), std::move(funding_accounts), change_account, true);
}

utils::Awaitable<Transaction> claim_create(std::string name, schema::Claim claim, std::int64_t amount,
                                           std::string holding_address, std::vector<AccountBase*> funding_accounts,
                                           AccountBase* change_account, std::shared_ptr<const Output> signing_channel) {
  Output claim_output =
      Output::pay_claim_name_pubkey_hash(amount, name, claim, crypto::address_to_hash160(holding_address));
  // This is signed over the placeholder first input, and the transaction is left unsigned, so the
  // caller signs once the inputs are final.
  if (signing_channel) claim_output.sign(*signing_channel, placeholder_first_input());
  std::vector<Output> outputs;
  outputs.push_back(std::move(claim_output));
  std::vector<Input> inputs;
  co_return co_await create(std::move(inputs), std::move(outputs), std::move(funding_accounts), change_account, false);
}

utils::Awaitable<Transaction> claim_update(std::shared_ptr<const Output> previous_claim, schema::Claim claim,
                                           std::int64_t amount, std::string holding_address,
                                           std::vector<AccountBase*> funding_accounts, AccountBase* change_account,
                                           std::shared_ptr<const Output> signing_channel) {
  // The name and claim id come from the previous claim, so the new output continues that claim.
  Output updated =
      Output::pay_update_claim_pubkey_hash(amount, previous_claim->claim_name(), previous_claim->claim_id(), claim,
                                           crypto::address_to_hash160(holding_address));
  if (signing_channel) {
    updated.sign(*signing_channel, placeholder_first_input());
  } else {
    // Without a channel, any signature the given claim carries is removed.
    updated.clear_signature();
  }
  std::vector<Input> inputs;
  // Spending the previous claim adds its effective amount to the payment, so only the difference
  // is funded from the accounts.
  inputs.push_back(Input::spend(*previous_claim));
  std::vector<Output> outputs;
  outputs.push_back(std::move(updated));
  co_return co_await create(std::move(inputs), std::move(outputs), std::move(funding_accounts), change_account, false);
}

utils::Awaitable<Transaction> support(std::string claim_name, std::string claim_id, std::int64_t amount,
                                      std::string holding_address, std::vector<AccountBase*> funding_accounts,
                                      AccountBase* change_account, std::shared_ptr<const Output> signing_channel,
                                      std::optional<std::string> comment) {
  const auto pubkey_hash = crypto::address_to_hash160(holding_address);
  std::vector<Output> outputs;
  // A support carries data only when it is signed or has a comment; otherwise it is a plain
  // support output.
  if (signing_channel || comment) {
    schema::Support payload;
    if (comment) payload.set_comment(*comment);
    Output out = Output::pay_support_data_pubkey_hash(amount, claim_name, claim_id, payload, pubkey_hash);
    if (signing_channel) out.sign(*signing_channel, placeholder_first_input());
    outputs.push_back(std::move(out));
  } else {
    outputs.push_back(Output::pay_support_pubkey_hash(amount, claim_name, claim_id, pubkey_hash));
  }
  std::vector<Input> inputs;
  co_return co_await create(std::move(inputs), std::move(outputs), std::move(funding_accounts), change_account, false);
}

utils::Awaitable<Transaction> purchase(std::string claim_id, std::int64_t amount, std::string merchant_address,
                                       std::vector<AccountBase*> funding_accounts, AccountBase* change_account) {
  schema::Purchase payload;
  payload.set_claim_id(claim_id);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(amount, crypto::address_to_hash160(merchant_address)));
  // The purchase data goes directly after the payment it describes.
  outputs.push_back(Output::add_purchase_data(payload));
  std::vector<Input> inputs;
  co_return co_await create(std::move(inputs), std::move(outputs), std::move(funding_accounts), change_account, true);
}

utils::Awaitable<Transaction> spend_time_lock(std::shared_ptr<const Output> time_locked_txo, Bytes redeem_script,
                                              AccountBase* account) {
  Input input = Input::spend_time_lock(*time_locked_txo, std::move(redeem_script));
  // With 0xFFFFFFFE the input is not final, so the lock time set below is enforced.
  input.set_sequence(0xFFFFFFFE);  // a final sequence would switch the lock time off
  // The lock height is read from the redeem script's decoded "script" values.
  const std::uint64_t height = input.script()->values().script("script").values().integer("height");
  std::vector<Input> inputs;
  inputs.push_back(std::move(input));
  std::vector<Output> outputs;
  std::vector<AccountBase*> accounts{account};
  // There are no outputs, so create keeps adding coins until change can be paid. The same account
  // funds the transaction and receives the change.
  Transaction tx = co_await create(std::move(inputs), std::move(outputs), std::move(accounts), account, false);
  // The redeem template only matches heights that fit the lock-time field.
  tx.set_locktime(static_cast<std::uint32_t>(height));
  co_return tx;
}

}  // namespace vorn::wallet
