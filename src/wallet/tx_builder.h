#pragma once
// Building the wallet's transactions: the funding loop that adds coins and change through
// the ledger, signing with the wallet's keys, and one builder per kind of transaction.
// Coroutines on the loop; the arithmetic and bytes are Transaction's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/claim.h"
#include "utils/async_fwd.h"
#include "wallet/ledger.h"
#include "wallet/transaction.h"

namespace vorn::wallet {

// Adds coins of the funding accounts until the inputs pay for the outputs and every fee,
// then one change output (unless the leftover is dust), and signs when asked. On failure
// the coins it reserved are released and the error (error::InsufficientFundsError when the
// accounts cannot pay) is rethrown.
utils::Awaitable<Transaction> create(std::vector<Input> inputs, std::vector<Output> outputs,
                                     std::vector<AccountBase*> funding_accounts, AccountBase* change_account, bool sign = true);

// Signs every input with the keys the ledger finds for the spent outputs' addresses;
// extra_keys sign outputs without a pubkey hash (time locks). tx must outlive the call.
utils::Awaitable<void> sign(Transaction& tx, std::vector<AccountBase*> funding_accounts,
                            std::vector<crypto::PrivateKey> extra_keys = {});

// Signed.
utils::Awaitable<Transaction> pay(std::int64_t amount, std::string address, std::vector<AccountBase*> funding_accounts,
                                  AccountBase* change_account);

// The next three are not signed as transactions: the caller signs the claim again over the
// real first input, then the transaction. A signing channel signs the payload at once over
// the placeholder first input.
utils::Awaitable<Transaction> claim_create(std::string name, schema::Claim claim, std::int64_t amount,
                                           std::string holding_address, std::vector<AccountBase*> funding_accounts,
                                           AccountBase* change_account,
                                           std::shared_ptr<const Output> signing_channel = nullptr);
// Spends the previous claim output; without a channel the payload's signature is cleared.
utils::Awaitable<Transaction> claim_update(std::shared_ptr<const Output> previous_claim, schema::Claim claim,
                                           std::int64_t amount, std::string holding_address,
                                           std::vector<AccountBase*> funding_accounts, AccountBase* change_account,
                                           std::shared_ptr<const Output> signing_channel = nullptr);
// A support with data when there is a channel or a comment, a plain support otherwise.
utils::Awaitable<Transaction> support(std::string claim_name, std::string claim_id, std::int64_t amount,
                                      std::string holding_address, std::vector<AccountBase*> funding_accounts,
                                      AccountBase* change_account, std::shared_ptr<const Output> signing_channel = nullptr,
                                      std::optional<std::string> comment = std::nullopt);
// A payment to the merchant followed by the purchase data; signed.
utils::Awaitable<Transaction> purchase(std::string claim_id, std::int64_t amount, std::string merchant_address,
                                       std::vector<AccountBase*> funding_accounts, AccountBase* change_account);
// Everything in the time-locked output goes to change in the account; locktime is the
// redeem script's height. Not signed: the caller signs with the script's key as extra key.
utils::Awaitable<Transaction> spend_time_lock(std::shared_ptr<const Output> time_locked_txo, Bytes redeem_script,
                                              AccountBase* account);

}  // namespace vorn::wallet
