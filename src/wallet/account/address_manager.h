#pragma once
// An account's address chains. A hierarchical deterministic account has a receiving chain
// (m/0/i) and a change chain (m/1/i), each keeping a gap of unused addresses ahead of the
// newest used one; a single-key account has one address, its root key's, serving as both.
//
// Each manager has a lock: reading the newest records, deriving and storing happen as one
// step per chain, so two concurrent requests never derive one index twice.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "db/query.h"
#include "utils/async_fwd.h"
#include "utils/async_lock.h"
#include "wallet/db/database.h"

namespace vorn::wallet {

class Account;

class AddressManager {
 public:
  AddressManager(Account& account, crypto::PublicKey public_key, int chain_number);
  virtual ~AddressManager() = default;
  AddressManager(const AddressManager&) = delete;
  AddressManager& operator=(const AddressManager&) = delete;

  // "deterministic-chain" or "single-address".
  virtual std::string_view name() const = 0;

  Account& account() const { return account_; }
  // The chain's root key (the account's root for a single-key account).
  const crypto::PublicKey& public_key() const { return public_key_; }
  int chain_number() const { return chain_number_; }
  utils::AsyncLock& address_generator_lock() { return lock_; }

  // Derives and stores addresses until the chain has its gap of unused ones; the new ones.
  utils::Awaitable<std::vector<std::string>> ensure_address_gap();
  // One of the least used usable addresses, at random; derives new ones when none is left.
  utils::Awaitable<std::string> get_or_create_usable_address();

  // This chain's records (constraints as the wallet database takes them); only_usable keeps
  // those used fewer than the allowed times and orders by use, then index.
  utils::Awaitable<std::vector<AddressRecord>> get_address_records(bool only_usable = false,
                                                                   db::Constraints constraints = {});
  utils::Awaitable<std::vector<std::string>> get_addresses(bool only_usable = false, db::Constraints constraints = {});

  virtual crypto::PublicKey get_public_key(std::int64_t index) const = 0;
  // error::ValueError while the account is encrypted or watch-only.
  virtual crypto::PrivateKey get_private_key(std::int64_t index) const = 0;
  // The longest run of unused addresses that a used one ends.
  virtual utils::Awaitable<int> get_max_gap() = 0;
  // Takes the received "gap" and "maximum_uses_per_address" where present.
  virtual void merge(const nlohmann::ordered_json& settings) = 0;
  // This chain's settings as the wallet file keeps them; null for a single-key chain.
  virtual nlohmann::ordered_json to_dict_instance() const = 0;

 protected:
  // Under the lock: the new addresses, or none when the gap is already there.
  virtual utils::Awaitable<std::vector<std::string>> ensure_gap_locked() = 0;
  // Constraints that make a record usable.
  virtual void constrain_usable(db::Constraints& constraints) const = 0;
  // This chain's (and, when asked, usable) records.
  db::Constraints chain_constraints(bool only_usable, db::Constraints constraints) const;
  // Derives, stores and announces `count` keys from index `start`; only under the lock.
  utils::Awaitable<std::vector<std::string>> derive_and_store(std::int64_t start, std::int64_t count);

  Account& account_;
  crypto::PublicKey public_key_;
  int chain_number_;
  utils::AsyncLock lock_;
};

class HierarchicalDeterministic final : public AddressManager {
 public:
  static constexpr std::string_view NAME = "deterministic-chain";
  // What a wallet file may ask for: more would have an account derive without end.
  static constexpr std::int64_t MAX_GAP = 100000;

  HierarchicalDeterministic(Account& account, int chain_number, std::int64_t gap,
                            std::int64_t maximum_uses_per_address);

  std::string_view name() const override { return NAME; }
  std::int64_t gap() const { return gap_; }
  void set_gap(std::int64_t gap);
  std::int64_t maximum_uses_per_address() const { return maximum_uses_per_address_; }

  crypto::PublicKey get_public_key(std::int64_t index) const override;
  crypto::PrivateKey get_private_key(std::int64_t index) const override;
  utils::Awaitable<int> get_max_gap() override;
  void merge(const nlohmann::ordered_json& settings) override;
  nlohmann::ordered_json to_dict_instance() const override;
  // error::ValueError for settings merge would refuse.
  static void check_settings(const nlohmann::ordered_json& settings);

  // (receiving, change) from the wallet file's "address_generator" entry: gap 20 and 6, one
  // use each, unless it says otherwise.
  static std::pair<std::unique_ptr<AddressManager>, std::unique_ptr<AddressManager>> from_dict(
      Account& account, const nlohmann::ordered_json& generator);

 protected:
  utils::Awaitable<std::vector<std::string>> ensure_gap_locked() override;
  void constrain_usable(db::Constraints& constraints) const override;

 private:
  std::int64_t gap_;
  std::int64_t maximum_uses_per_address_;
};

class SingleKey final : public AddressManager {
 public:
  static constexpr std::string_view NAME = "single-address";

  explicit SingleKey(Account& account);

  std::string_view name() const override { return NAME; }
  crypto::PublicKey get_public_key(std::int64_t index) const override;
  crypto::PrivateKey get_private_key(std::int64_t index) const override;
  utils::Awaitable<int> get_max_gap() override;
  void merge(const nlohmann::ordered_json&) override {}
  nlohmann::ordered_json to_dict_instance() const override { return nullptr; }

 protected:
  utils::Awaitable<std::vector<std::string>> ensure_gap_locked() override;
  void constrain_usable(db::Constraints&) const override {}
};

// The "address_generator" entry of an account: the kind's name, then for deterministic
// chains "receiving" and "change".
nlohmann::ordered_json address_generator_to_dict(const AddressManager& receiving, const AddressManager& change);

}  // namespace vorn::wallet
