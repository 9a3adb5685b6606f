#pragma once
// Keys, coins, claims and a fake ledger for the wallet's tests.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/network.h"
#include "schema/claim.h"
#include "wallet/ledger.h"
#include "wallet/transaction.h"

namespace vorn::wallet::testing {

inline const crypto::Network& network() { return crypto::kMainNet; }

// A fixed key per number, so failures reproduce.
inline crypto::PrivateKey key(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 0x11;
  secret[31] = n;
  return crypto::PrivateKey::from_bytes(network(), secret);
}

inline Bytes pubkey_hash_of(const crypto::PrivateKey& k) {
  const auto& id = k.identifier();
  return Bytes(id.begin(), id.end());
}

// A transaction making the given outputs, with one input from a made-up transaction
// (distinct per seed), so its outputs can be spent.
inline Transaction funding_tx(std::vector<Output> outputs, std::uint8_t seed = 1) {
  Hash32 previous{};
  previous.fill(seed);
  Transaction tx;
  std::vector<Input> inputs;
  inputs.emplace_back(TXORef(TXRefImmutable::from_hash(previous), seed),
                      InputScript::redeem_pubkey_hash(Bytes(71, 1), Bytes(33, 2)));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  return tx;
}

// One pay-to-pubkey-hash coin of the amount to the key, as a spendable output.
inline std::shared_ptr<const Output> coin(std::int64_t amount, const crypto::PrivateKey& owner, std::uint8_t seed = 1) {
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(amount, pubkey_hash_of(owner)));
  Transaction tx = funding_tx(std::move(outputs), seed);
  return std::make_shared<const Output>(tx.outputs()[0]);  // keeps the hash when tx goes
}

inline schema::Claim stream_claim(std::string_view title) {
  schema::Claim claim;
  claim.stream().set_title(title);
  return claim;
}

// A channel claim output in a transaction of its own, holding its private key.
inline std::shared_ptr<const Output> channel_output(const crypto::PrivateKey& channel_key, std::string_view name,
                                                    std::uint8_t seed) {
  schema::Claim claim;
  claim.channel().set_title(name);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, name, claim, pubkey_hash_of(key(200))));
  Transaction tx = funding_tx(std::move(outputs), seed);
  Output channel = tx.outputs()[0];
  channel.set_channel_private_key(channel_key);
  return std::make_shared<const Output>(channel);
}

class FakeWalletObject {};

// Coins in a list, handed out in order and reserved until released; keys by address.
class FakeLedger : public Ledger {
 public:
  FeeRates rates;
  std::vector<std::shared_ptr<const Output>> coins;     // available
  std::vector<std::shared_ptr<const Output>> reserved;  // handed out
  std::vector<std::string> released;                    // ids of coins given back
  std::map<std::string, crypto::PrivateKey> keys;       // by address

  void add_coin(std::shared_ptr<const Output> txo, const crypto::PrivateKey& owner) {
    keys.emplace(*txo->get_address(network()), owner);
    coins.push_back(std::move(txo));
  }

  const crypto::Network& network() const override { return testing::network(); }
  FeeRates fee_rates() const override { return rates; }
  double estimated_julian_day(int height) const override { return 2459000.5 + height / 576; }

  utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(std::int64_t amount,
                                                                                    std::vector<AccountBase*>) override {
    std::vector<OutputEffectiveAmountEstimator> picked;
    std::int64_t total = 0;
    std::size_t used = 0;
    while (used < coins.size() && total < amount) {
      picked.emplace_back(rates, coins[used]);
      total += picked.back().effective_amount;
      ++used;
    }
    if (total < amount) co_return std::vector<OutputEffectiveAmountEstimator>{};
    reserved.insert(reserved.end(), coins.begin(), coins.begin() + static_cast<std::ptrdiff_t>(used));
    coins.erase(coins.begin(), coins.begin() + static_cast<std::ptrdiff_t>(used));
    co_return picked;
  }

  utils::Awaitable<void> release_tx(const Transaction& tx) override {
    for (const Input& input : tx.inputs()) released.push_back(input.txo_ref().id());
    co_return;
  }

  utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet&,
                                                                                  std::string address) override {
    const auto found = keys.find(address);
    if (found == keys.end()) co_return std::nullopt;
    co_return found->second;
  }
};

class FakeAccount : public AccountBase {
 public:
  FakeAccount(Ledger* ledger, const FakeWalletObject* wallet, crypto::PrivateKey change_key)
      : ledger_(ledger), wallet_(wallet), change_key_(std::move(change_key)) {}

  Ledger* ledger() const override { return ledger_; }
  const Wallet* wallet() const override { return reinterpret_cast<const Wallet*>(wallet_); }
  utils::Awaitable<std::string> get_or_create_usable_change_address() override { co_return change_key_.address(); }
  const crypto::PrivateKey& change_key() const { return change_key_; }

 private:
  Ledger* ledger_;
  const FakeWalletObject* wallet_;
  crypto::PrivateKey change_key_;
};

}  // namespace vorn::wallet::testing
