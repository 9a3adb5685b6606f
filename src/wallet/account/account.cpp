/*
 * Turns a JSON wallet entry into a live account holding its keys, name, timestamp, imported
 * channel keys and one or two address managers, and writes it back out with to_dict. merge folds a
 * newer copy of the entry into the account, and encrypt and decrypt move the seed and private key
 * between plain and AES-encrypted text. Construction goes through read, which only builds the
 * account, and then adopt, which hands it to the wallet and then registers it with the ledger.
 * Query methods add this account's id to the filter before calling ledger_.db(), and fill in
 * channel private keys on the outputs they return. fund builds a transfer to another account of
 * the same ledger, then either broadcasts it or releases its reserved outputs.
 */
#include "wallet/account/account.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <exception>
#include <map>

#include "crypto/address.h"
#include "crypto/mnemonic.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "utils/clock.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/random.h"
#include "wallet/account/wallet.h"
#include "wallet/constants.h"
#include "wallet/tx_builder.h"
#include "wallet/wallet_storage.h"

namespace vorn::wallet {

using json = nlohmann::ordered_json;

namespace {

// Built on the first call and shared by every later call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("vorn.wallet.account");
  return instance;
}

// A missing field and a JSON null both give an empty string, so callers cannot tell them apart
// from "". Any other non-string type throws ValueError.
std::string text_field(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return {};
  if (!found->is_string()) throw error::ValueError(std::string("Account entry field '") + key + "' must be text.");
  return found->get<std::string>();
}

// Missing or null reads as false. Only a real JSON boolean is accepted; 0, 1 or "true" throw.
bool flag_field(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return false;
  if (!found->is_boolean()) throw error::ValueError(std::string("Account entry field '") + key + "' must be true or false.");
  return found->get<bool>();
}

// The phrase is stretched with the fixed SEED_PASSPHRASE, so the same phrase always gives the same
// root key on a given network.
crypto::PrivateKey root_from_seed(const crypto::Network& network, std::string_view seed) {
  const auto stretched = crypto::Mnemonic::mnemonic_to_seed(seed, Account::SEED_PASSPHRASE);
  return crypto::PrivateKey::from_seed(network, stretched.span());
}

// Constraint maps are built outside coroutines: GCC 12 cannot keep the literals they are
// made of in a coroutine frame.
db::Constraints confirmed(db::Constraints constraints, int confirmations, int local_height) {
  // Confirmations of zero or less add no height limit. With 3 confirmations at local height 100
  // the bound is height <= 98, so blocks 98, 99 and 100 give a transaction at 98 three
  // confirmations. The second bound leaves out rows at height zero or below.
  if (confirmations > 0) {
    constraints.set("tx.height__lte", local_height - (confirmations - 1));
    constraints.set("tx.height__gt", 0);
  }
  return constraints;
}

// options is taken by value so its constraints can be moved out. Without include_claims only other
// and purchase outputs count toward the balance.
db::Constraints balance_constraints(BalanceOptions options, int local_height) {
  db::Constraints constraints = std::move(options.constraints);
  if (!options.include_claims)
    constraints.set("txo.txo_type__in",
                    db::ValueList{static_cast<int>(TxoType::other), static_cast<int>(TxoType::purchase)});
  return confirmed(std::move(constraints), options.confirmations, local_height);
}

// What can be spent as coins: outputs of type other and purchase, never claims or supports.
db::Constraints spendable(db::Constraints constraints) {
  constraints.set("txo.txo_type__in",
                  db::ValueList{static_cast<int>(TxoType::other), static_cast<int>(TxoType::purchase)});
  return constraints;
}

// Restricts a query to this one account id.
db::Constraints of_account(db::Constraints constraints, const std::string& id) {
  constraints.set("accounts", std::vector<std::string>{id});
  return constraints;
}

db::Constraints of_type(db::Constraints constraints, TxoType type) {
  constraints.set("txo.txo_type", static_cast<int>(type));
  return constraints;
}

// Wraps one claim type name as the single-element list that get_claim_count takes.
std::vector<std::string> type_names(const char* name) { return {name}; }

// The clock reports seconds as a double; the value is floored to whole seconds.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(utils::system_clock().time())); }

}  // namespace

// Keys are tried in this order: seed, then private_key, then public_key. When both a seed and a
// private_key are present, the seed wins. When encrypted is true, both seed and private_key hold
// ciphertext, so they are skipped and the extended public key becomes mandatory.
EntryKeys keys_from_dict(const crypto::Network& network, const json& entry) {
  if (!entry.is_object()) throw error::ValueError("Account entry must be a JSON object.");
  const std::string seed = text_field(entry, "seed");
  const std::string private_key_string = text_field(entry, "private_key");
  std::optional<crypto::PrivateKey> private_key;
  if (!flag_field(entry, "encrypted")) {
    if (!seed.empty()) {
      private_key = root_from_seed(network, seed);
    } else if (!private_key_string.empty()) {
      auto parsed = crypto::from_extended_key_string(network, private_key_string);
      if (!std::holds_alternative<crypto::PrivateKey>(parsed))
        throw error::ValueError("Account entry field 'private_key' must be an extended private key.");
      private_key = std::get<crypto::PrivateKey>(std::move(parsed));
    }
  }
  // The public key is derived from the private one, so the two always match.
  if (private_key) return {private_key, private_key->public_key()};
  const std::string public_key_string = text_field(entry, "public_key");
  if (public_key_string.empty()) throw error::ValueError("Account entry lacks its public key.");
  auto parsed = crypto::from_extended_key_string(network, public_key_string);
  if (!std::holds_alternative<crypto::PublicKey>(parsed))
    throw error::ValueError("Account entry field 'public_key' must be an extended public key.");
  return {std::nullopt, std::get<crypto::PublicKey>(std::move(parsed))};
}

// The lambda parses the entry once and uses that one result for both keys. It sets private_key_ as
// a side effect and returns the public key that initialises public_key_.
Account::Account(AccountLedger& ledger, Wallet& wallet, const json& entry)
    : ledger_(ledger), wallet_(wallet), public_key_([&] {
        auto keys = keys_from_dict(ledger.network(), entry);
        private_key_ = std::move(keys.private_key);
        return std::move(keys.public_key);
      }()) {
  seed_ = text_field(entry, "seed");
  private_key_string_ = text_field(entry, "private_key");
  encrypted_ = flag_field(entry, "encrypted");
  id_ = public_key_.address();
  name_ = text_field(entry, "name");
  // The default name depends on id_, which is why id_ is set first.
  if (name_.empty()) name_ = "Account #" + id_;
  // Accepted forms: a missing value or null (stamped with the current time), an integer, or a
  // finite float below 9e15 in magnitude, truncated toward zero. The 9e15 limit stays under 2^53,
  // so the double still holds a whole number exactly and fits in int64.
  const auto modified = entry.find("modified_on");
  if (modified == entry.end() || modified->is_null()) {
    modified_on_ = now_seconds();
  } else if (modified->is_number_integer()) {
    modified_on_ = modified->get<std::int64_t>();
  } else if (modified->is_number_float() && std::isfinite(modified->get<double>()) &&
             std::fabs(modified->get<double>()) < 9.0e15) {
    modified_on_ = static_cast<std::int64_t>(modified->get<double>());
  } else {
    throw error::ValueError("Account entry field 'modified_on' must be a number.");
  }
  // Every value must be a string before anything is stored, and then the whole object is copied as
  // it is.
  if (const auto keys = entry.find("certificates"); keys != entry.end() && !keys->is_null()) {
    if (!keys->is_object()) throw error::ValueError("Account entry field 'certificates' must be a JSON object.");
    for (const auto& item : keys->items())
      if (!item.value().is_string()) throw error::ValueError("Channel keys must be PEM text.");
    channel_keys_ = *keys;
  }
  // A missing or null generator becomes an empty object, and a missing "name" selects the
  // hierarchical deterministic generator with its default settings.
  json generator = json::object();
  if (const auto found = entry.find("address_generator"); found != entry.end() && !found->is_null()) {
    if (!found->is_object()) throw error::ValueError("Account entry field 'address_generator' must be a JSON object.");
    generator = *found;
  }
  const std::string kind = generator.contains("name") ? text_field(generator, "name")
                                                      : std::string(HierarchicalDeterministic::NAME);
  // The HD generator has separate receiving and change managers, keyed by KeyPath chain. SingleKey
  // has one manager that serves both roles: change_ stays null and change_view_ points at
  // receiving_, so change-side code must go through change_view_. On a SingleKey account any chain
  // other than 0 is unknown.
  if (kind == HierarchicalDeterministic::NAME) {
    auto [receiving, change] = HierarchicalDeterministic::from_dict(*this, generator);
    receiving_ = std::move(receiving);
    change_ = std::move(change);
    change_view_ = change_.get();
    address_managers_ = {{crypto::KeyPath::RECEIVE, receiving_.get()}, {crypto::KeyPath::CHANGE, change_.get()}};
  } else if (kind == SingleKey::NAME) {
    receiving_ = std::make_unique<SingleKey>(*this);
    change_view_ = receiving_.get();
    address_managers_ = {{0, receiving_.get()}};
  } else {
    throw error::ValueError("Unknown address generator: " + kind);
  }
}

Account::~Account() = default;

// The ledger reference is read before the move, because account is empty afterwards. The wallet
// takes ownership first, and the ledger is then given the object the wallet now owns.
Account& Account::adopt(std::unique_ptr<Account> account) {
  AccountLedger& ledger = account->ledger_;
  Account& added = account->wallet_.add_account(std::move(account));
  ledger.add_account(added);
  return added;
}

// Builds the account without registering it with the wallet or the ledger.
std::unique_ptr<Account> Account::read(AccountLedger& ledger, Wallet& wallet, const json& entry) {
  return std::unique_ptr<Account>(new Account(ledger, wallet, entry));
}

Account& Account::from_dict(AccountLedger& ledger, Wallet& wallet, const json& entry) {
  return adopt(read(ledger, wallet, entry));
}

// Makes a fresh mnemonic seed. A missing name becomes null, which the constructor turns into
// "Account #<id>", and a null generator becomes an empty object, which selects the default HD
// settings.
Account& Account::generate(AccountLedger& ledger, Wallet& wallet, std::optional<std::string> name,
                           const json& address_generator) {
  json entry = json::object();
  entry["name"] = name ? json(*name) : json(nullptr);
  entry["seed"] = crypto::Mnemonic().make_seed();
  entry["address_generator"] = address_generator.is_null() ? json::object() : address_generator;
  return from_dict(ledger, wallet, entry);
}

// ---- the entry ----

const InitVector& Account::init_vector(const std::string& field) const {
  // Makes 16 random bytes once per field and caches them, so repeated to_dict calls with a
  // password reuse the same IV for that field until decrypt replaces it. The cache is filled from
  // a const method.
  auto found = init_vectors_.find(field);
  if (found == init_vectors_.end()) {
    const auto bytes = utils::random_bytes(16);
    InitVector vector{};
    std::copy(bytes.begin(), bytes.end(), vector.begin());
    found = init_vectors_.emplace(field, vector).first;
  }
  return found->second;
}

// For SingleKey the same manager is passed in both positions.
json Account::address_generator_to_dict() const { return vorn::wallet::address_generator_to_dict(*receiving_, *change_view_); }

// A plain account writes its private key re-derived from private_key_. With a password, only the
// copies in the output are encrypted and the account itself stays plain. An account that is
// already encrypted is written unchanged whatever the password, and either case marks the entry as
// encrypted.
json Account::to_dict(const std::optional<std::string>& encrypt_password, bool include_channel_keys) const {
  std::string private_key_string = private_key_string_;
  std::string seed = seed_;
  if (!encrypted_ && private_key_) private_key_string = private_key_->extended_key_string();
  if (!encrypted_ && encrypt_password) {
    if (!private_key_string.empty())
      private_key_string = aes_encrypt(*encrypt_password, private_key_string, init_vector("private_key"));
    if (!seed.empty()) seed = aes_encrypt(*encrypt_password, seed, init_vector("seed"));
  }
  json entry = json::object();
  entry["ledger"] = std::string(ledger_.id());
  entry["name"] = name_;
  entry["seed"] = seed;
  entry["encrypted"] = encrypted_ || encrypt_password.has_value();
  entry["private_key"] = private_key_string;
  entry["public_key"] = public_key_.extended_key_string();
  entry["address_generator"] = address_generator_to_dict();
  entry["modified_on"] = modified_on_;
  if (include_channel_keys) entry["certificates"] = channel_keys_;
  return entry;
}

// The hash is taken over to_dict with its default arguments, which needs the plain secrets, so an
// encrypted account is refused.
crypto::Sha256Digest Account::hash() const {
  if (encrypted_) throw error::ValueError("Cannot hash an encrypted account.");
  return account_hash(to_dict());
}

namespace {

// Unlike the constructor, a missing value gives 0, so such an entry is never newer, and
// out-of-range floats are clamped to ±9e15 rather than rejected. Strings and other types still
// throw.
std::int64_t received_modified_on(const json& entry) {
  const auto found = entry.find("modified_on");
  if (found == entry.end() || found->is_null()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float() && std::isfinite(found->get<double>()))
    return static_cast<std::int64_t>(std::clamp(found->get<double>(), -9.0e15, 9.0e15));
  throw error::ValueError("Account entry field 'modified_on' must be a number.");
}

}  // namespace

// The certificates are checked on every call because merge always applies them. The name and
// generator checks run only when the entry is newer, since only then does merge use those fields.
// The name is read only so that its type is checked.
void Account::check_merge(const json& entry) const {
  if (!entry.is_object()) throw error::ValueError("Account entry must be a JSON object.");
  const std::int64_t modified_on = received_modified_on(entry);
  if (const auto found = entry.find("certificates"); found != entry.end() && !found->is_null()) {
    if (!found->is_object()) throw error::ValueError("Account entry field 'certificates' must be a JSON object.");
    for (const auto& item : found->items())
      if (!item.value().is_string()) throw error::ValueError("Channel keys must be PEM text.");
  }
  // A timestamp equal to the current one does not count as newer, so only certificates can change
  // in that case.
  if (modified_on <= modified_on_) return;
  text_field(entry, "name");
  const auto generator = entry.find("address_generator");
  // The generator kind cannot change through a merge; the entry must name the same kind this
  // account already uses.
  if (generator == entry.end() || !generator->is_object() || text_field(*generator, "name") != address_generator_name())
    throw error::ValueError("The received account has another kind of address generator.");
  for (const char* chain : {"receiving", "change"})
    if (const auto settings = generator->find(chain); settings != generator->end())
      HierarchicalDeterministic::check_settings(*settings);
}

// Validation is complete before any member changes, so a bad entry leaves the account as it was.
// For SingleKey, receiving_ and change_view_ are the same manager, so both settings blocks go into
// it.
void Account::merge(const json& entry) {
  check_merge(entry);  // everything checked before anything changes
  const std::int64_t modified_on = received_modified_on(entry);
  if (modified_on > modified_on_) {
    name_ = text_field(entry, "name");
    if (name_.empty()) name_ = "Account #" + id_;
    modified_on_ = modified_on;
    const json& generator = entry.at("address_generator");
    if (const auto settings = generator.find("receiving"); settings != generator.end()) receiving_->merge(*settings);
    if (const auto settings = generator.find("change"); settings != generator.end()) change_view_->merge(*settings);
  }
  // Channel keys are merged whatever the timestamps.
  if (const auto found = entry.find("certificates"); found != entry.end() && !found->is_null())
    merge_channel_keys(channel_keys_, *found, network());
}

// ---- encryption ----

void Account::encrypt(const std::string& password) {
  // Both ciphertexts are built in locals before any member is touched, so a failing aes_encrypt
  // leaves the account unchanged. An account with only a public key keeps its existing
  // private_key_string_. The public key stays, so addresses still work, while get_private_key
  // refuses through encrypted_.
  if (encrypted_) throw error::ValueError("Key is already encrypted.");
  std::string seed = seed_.empty() ? std::string() : aes_encrypt(password, seed_, init_vector("seed"));
  std::string key = private_key_ ? aes_encrypt(password, private_key_->extended_key_string(), init_vector("private_key"))
                                 : private_key_string_;
  seed_ = std::move(seed);
  private_key_string_ = std::move(key);
  private_key_.reset();
  encrypted_ = true;
}

// All results go into locals, and the account is only changed once every step has succeeded. A
// wrong password or garbled text returns false and leaves the account encrypted. Errors that are
// not error::Error still propagate.
bool Account::decrypt(const std::string& password) {
  if (!encrypted_) throw error::ValueError("Key is not encrypted.");
  std::optional<DecryptedField> seed, key;
  std::optional<crypto::PrivateKey> private_key;
  try {
    if (!seed_.empty()) {
      seed = aes_decrypt(password, seed_);
      // A wrong password can still decrypt to text with valid padding, so the phrase is also
      // checked against the word list.
      crypto::Mnemonic().mnemonic_decode(seed->text);  // every word must be in the list
    }
    // A stored private key takes precedence over the seed, and the seed is used only when no
    // private key is stored.
    if (!private_key_string_.empty()) {
      key = aes_decrypt(password, private_key_string_);
      auto parsed = crypto::from_extended_key_string(network(), key->text);
      // Returning here from inside the try also leaves every member untouched.
      if (!std::holds_alternative<crypto::PrivateKey>(parsed)) return false;
      private_key = std::get<crypto::PrivateKey>(std::move(parsed));
    } else if (seed) {
      private_key = root_from_seed(network(), seed->text);
    }
  } catch (const error::Error&) {
    return false;  // a wrong password, bad padding, or text that is no phrase or key
  }
  if (seed) {
    seed_ = std::move(seed->text);
    // The IVs recovered during decryption are cached, so a later to_dict with the same password
    // and IVs gives the same ciphertext as before.
    init_vectors_["seed"] = seed->init_vector;
  }
  if (key) init_vectors_["private_key"] = key->init_vector;
  private_key_ = std::move(private_key);
  private_key_string_.clear();
  encrypted_ = false;
  return true;
}

// ---- addresses ----

utils::Awaitable<std::string> Account::get_or_create_usable_change_address() {
  co_return co_await change_view_->get_or_create_usable_address();
}

// Managers are visited in chain order, one after another, and the new addresses of all chains are
// returned as one list.
utils::Awaitable<std::vector<std::string>> Account::ensure_address_gap() {
  std::vector<std::string> addresses;
  for (const auto& [chain, manager] : address_managers_) {
    auto added = co_await manager->ensure_address_gap();
    addresses.insert(addresses.end(), added.begin(), added.end());
  }
  co_return addresses;
}

// Any account filter the caller supplied is replaced with this account's id.
utils::Awaitable<std::vector<AddressRecord>> Account::get_address_records(db::Constraints constraints,
                                                                          bool read_only) {
  co_return co_await ledger_.db().get_addresses(of_account(std::move(constraints), id_), read_only);
}

utils::Awaitable<std::vector<std::string>> Account::get_addresses(db::Constraints constraints, bool read_only) {
  const auto records = co_await get_address_records(std::move(constraints), read_only);
  std::vector<std::string> addresses;
  addresses.reserve(records.size());
  for (const auto& record : records) addresses.push_back(record.address);
  co_return addresses;
}

utils::Awaitable<std::int64_t> Account::get_address_count(db::Constraints constraints, bool read_only) {
  co_return co_await ledger_.db().get_address_count(of_account(std::move(constraints), id_), read_only);
}

// The encrypted check comes before the chain lookup, so an encrypted account refuses even for a
// chain that does not exist.
crypto::PrivateKey Account::get_private_key(int chain, std::int64_t index) const {
  if (encrypted_) throw error::ValueError("Cannot get private key on encrypted wallet account.");
  const auto found = address_managers_.find(chain);
  if (found == address_managers_.end()) throw error::ValueError("No such address chain.");
  return found->second->get_private_key(index);
}

crypto::PublicKey Account::get_public_key(int chain, std::int64_t index) const {
  const auto found = address_managers_.find(chain);
  if (found == address_managers_.end()) throw error::ValueError("No such address chain.");
  return found->second->get_public_key(index);
}

// The change gap is read before the receiving gap, one query after the other.
utils::Awaitable<json> Account::get_max_gap() {
  const int change = co_await change_view_->get_max_gap();
  const int receiving = co_await receiving_->get_max_gap();
  json out = json::object();
  out["max_change_gap"] = change;
  out["max_receiving_gap"] = receiving;
  co_return out;
}

// The gaps are changed only for HD generators. SingleKey fails both casts, because its
// change_view_ is the same SingleKey manager, so it returns without doing anything.
utils::Awaitable<void> Account::save_max_gap() {
  auto* receiving = dynamic_cast<HierarchicalDeterministic*>(receiving_.get());
  auto* change = dynamic_cast<HierarchicalDeterministic*>(change_view_);
  if (!receiving || !change) co_return;
  const json gaps = co_await get_max_gap();
  // Each gap is set to the largest observed gap plus one, but never below a floor. For example, an
  // observed receiving gap of 25 gives 26, and one of 3 gives 20. For change, an observed gap of 2
  // gives 6.
  const std::int64_t receiving_gap = std::max<std::int64_t>(20, gaps["max_receiving_gap"].get<std::int64_t>() + 1);
  const std::int64_t change_gap = std::max<std::int64_t>(6, gaps["max_change_gap"].get<std::int64_t>() + 1);
  bool changed = false;
  if (receiving->gap() != receiving_gap) {
    receiving->set_gap(receiving_gap);
    changed = true;
  }
  if (change->gap() != change_gap) {
    change->set_gap(change_gap);
    changed = true;
  }
  // The wallet is written only when a gap actually changed.
  if (changed) co_await wallet_.save();
}

// ---- channel keys ----

utils::Awaitable<crypto::PrivateKey> Account::generate_channel_private_key() {
  co_return co_await deterministic_channel_keys_.generate_next_key();
}

// Stored as PEM text under the key's address, replacing any key already stored there.
void Account::add_channel_private_key(const crypto::PrivateKey& key) { channel_keys_[key.address()] = key.to_pem(); }

// Imported keys are searched first, by the address of the given public key bytes, and entries that
// are not strings are skipped. After that the deterministic key cache is searched.
std::optional<crypto::PrivateKey> Account::get_channel_private_key(std::span<const std::uint8_t> public_key_bytes) const {
  const std::string address = crypto::public_key_to_address(network(), public_key_bytes);
  if (const auto found = channel_keys_.find(address); found != channel_keys_.end() && found->is_string())
    return crypto::PrivateKey::from_pem(network(), found->get<std::string>());
  return deterministic_channel_keys_.get_private_key_from_cache(address);
}

utils::Awaitable<void> Account::maybe_migrate_certificates() {
  json migrated = migrate_channel_keys(channel_keys_, network());
  // When migration changes nothing, nothing is logged or saved.
  if (migrated == channel_keys_) co_return;
  VLOG_INFO(logger(), "Migrated the channel keys of account {}", id_);
  channel_keys_ = std::move(migrated);
  co_await wallet_.save();
}

// ---- balances and queries ----

namespace {

// Only outputs that decode as channel claims are considered. Every account in the wallet is
// searched in order, and the first key found is returned.
std::optional<crypto::PrivateKey> wallet_channel_key(const Wallet& wallet, const Output& txo) {
  const schema::Claim* decoded = txo.can_decode_claim();
  if (!decoded || !decoded->is_channel()) return std::nullopt;
  schema::Claim claim = *decoded;  // the kind accessors are not const
  std::vector<std::uint8_t> public_key;
  try {
    public_key = claim.channel().public_key_bytes();
  } catch (const std::exception&) {
    return std::nullopt;  // a channel whose key cannot be read is none of ours
  }
  for (const auto& account : wallet.accounts())
    if (auto key = account->get_channel_private_key(public_key)) return key;
  return std::nullopt;
}

}  // namespace

// Channel outputs are shared as const objects, so instead of being changed in place, a keyed copy
// replaces them. The map is keyed by the original pointer, so outputs that share a channel also
// share one copy, and the key is looked up only once per distinct channel. A channel with no key
// found keeps its original pointer.
void attach_channel_keys(const Wallet& wallet, std::vector<OutputPtr>& txos) {
  std::map<const Output*, std::shared_ptr<const Output>> keyed;
  for (auto& txo : txos) {
    // The output's own key is filled only when it has none.
    if (!txo->private_key) txo->private_key = wallet_channel_key(wallet, *txo);
    // A channel that already carries a key, or no channel at all, is left alone.
    if (!txo->channel || txo->channel->private_key) continue;
    auto [found, fresh] = keyed.try_emplace(txo->channel.get());
    if (fresh) {
      found->second = txo->channel;
      if (auto key = wallet_channel_key(wallet, *txo->channel)) {
        auto copy = std::make_shared<Output>(*txo->channel);
        copy->private_key = std::move(key);
        found->second = std::move(copy);
      }
    }
    txo->channel = found->second;
  }
}

// The query runs first, and keys are attached to its results unless the caller asked for no
// channel information.
utils::Awaitable<std::vector<OutputPtr>> Account::with_channel_keys(utils::Awaitable<std::vector<OutputPtr>> query,
                                                                    bool no_channel_info) {
  auto txos = co_await std::move(query);
  if (!no_channel_info) attach_channel_keys(wallet_, txos);
  co_return txos;
}

// Any accounts the caller set on the filter are replaced by this account alone.
TxoFilter Account::mine(TxoFilter filter) const {
  filter.accounts = {id_};
  return filter;
}

utils::Awaitable<std::int64_t> Account::get_balance(BalanceOptions options) {
  // read_only is copied before options is moved away.
  const bool read_only = options.read_only;
  co_return co_await ledger_.db().get_balance(ids(), balance_constraints(std::move(options), ledger_.local_height()),
                                              read_only);
}

utils::Awaitable<DetailedBalance> Account::get_detailed_balance(int confirmations, bool read_only) {
  co_return co_await ledger_.db().get_detailed_balance(ids(), read_only,
                                                       confirmed({}, confirmations, ledger_.local_height()));
}

utils::Awaitable<json> Account::get_details(bool show_seed, BalanceOptions options) {
  const std::int64_t satoshis = co_await get_balance(std::move(options));
  // Whole cents of VRC, halves away from zero, for display only.
  const std::int64_t cents = (satoshis >= 0 ? satoshis + COIN / 200 : satoshis - COIN / 200) / (COIN / 100);
  json details = json::object();
  details["id"] = id_;
  details["name"] = name_;
  details["ledger"] = std::string(ledger_.id());
  details["coins"] = static_cast<double>(cents) / 100.0;
  details["satoshis"] = satoshis;
  details["encrypted"] = encrypted_;
  details["public_key"] = public_key_.extended_key_string();
  details["address_generator"] = address_generator_to_dict();
  // Only the number of imported channel keys is reported, never the keys themselves.
  details["certificates"] = channel_keys_.size();
  // The seed is shown as stored, which is ciphertext when the account is encrypted.
  if (show_seed) details["seed"] = seed_;
  co_return details;
}

utils::Awaitable<std::vector<OutputPtr>> Account::get_txos(TxoFilter filter, db::Constraints constraints) {
  // The flag is copied before filter is moved into mine.
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_txos(mine(std::move(filter)), std::move(constraints)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_txo_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await ledger_.db().get_txo_count(mine(std::move(filter)), std::move(constraints));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_utxos(TxoFilter filter, db::Constraints constraints) {
  // Besides the account filter, unspent outputs are limited to the coin types of spendable.
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_utxos(mine(std::move(filter)), spendable(std::move(constraints))),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_utxo_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await ledger_.db().get_utxo_count(mine(std::move(filter)), spendable(std::move(constraints)));
}
utils::Awaitable<std::vector<TransactionPtr>> Account::get_transactions(db::Constraints constraints, bool read_only) {
  co_return co_await ledger_.db().get_transactions(ids(), std::move(constraints), read_only);
}
utils::Awaitable<std::int64_t> Account::get_transaction_count(db::Constraints constraints, bool read_only) {
  co_return co_await ledger_.db().get_transaction_count(ids(), std::move(constraints), read_only);
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_claims(TxoFilter filter, db::Constraints constraints,
                                                             std::vector<std::string> claim_types) {
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_claims(mine(std::move(filter)), std::move(constraints), std::move(claim_types)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_claim_count(TxoFilter filter, db::Constraints constraints,
                                                        std::vector<std::string> claim_types) {
  co_return co_await ledger_.db().get_claim_count(mine(std::move(filter)), std::move(constraints),
                                                  std::move(claim_types));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_streams(TxoFilter filter, db::Constraints constraints) {
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_streams(mine(std::move(filter)), std::move(constraints)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_stream_count(TxoFilter filter, db::Constraints constraints) {
  // Counted through get_claim_count by claim type name. The same pattern is used for channels and
  // collections.
  co_return co_await get_claim_count(std::move(filter), std::move(constraints), type_names("stream"));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_channels(TxoFilter filter, db::Constraints constraints) {
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_channels(mine(std::move(filter)), std::move(constraints)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_channel_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await get_claim_count(std::move(filter), std::move(constraints), type_names("channel"));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_collections(TxoFilter filter, db::Constraints constraints) {
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_collections(mine(std::move(filter)), std::move(constraints)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_collection_count(TxoFilter filter, db::Constraints constraints) {
  co_return co_await get_claim_count(std::move(filter), std::move(constraints), type_names("collection"));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_supports(TxoFilter filter, db::Constraints constraints) {
  const bool no_channel_info = filter.no_channel_info;
  co_return co_await with_channel_keys(
      ledger_.db().get_supports(mine(std::move(filter)), std::move(constraints)),
      no_channel_info);
}
utils::Awaitable<std::int64_t> Account::get_support_count(TxoFilter filter, db::Constraints constraints) {
  // Unlike the stream, channel and collection counts, supports are counted through the utxo
  // counter with a filter on the support output type.
  co_return co_await ledger_.db().get_utxo_count(mine(std::move(filter)), of_type(std::move(constraints), TxoType::support));
}
utils::Awaitable<std::vector<OutputPtr>> Account::get_support_summary(bool read_only) {
  co_return co_await ledger_.db().get_supports_summary(ids(), read_only);
}
// Releases every output reserved under this account's id.
utils::Awaitable<void> Account::release_all_outputs() { co_await ledger_.db().release_all_outputs(id_); }

// ---- funding ----

utils::Awaitable<Transaction> Account::fund(Account& to_account, FundOptions options) {
  // Ledgers are compared by identity, not by value.
  if (&to_account.ledger_ != &ledger_)
    throw error::ValueError("Can only transfer between accounts of the same ledger.");
  // The amount is split evenly over the outputs.
  if (options.outputs < 1) throw error::ValueError("outputs must be at least 1.");
  std::optional<Transaction> built;
  if (options.everything) {
    // Every spendable output that matches the caller's constraints becomes an input, and no
    // outputs are given. This branch passes to_account as create's last argument, where the amount
    // branch passes this.
    const auto utxos = co_await get_utxos({}, std::move(options.constraints));
    std::vector<std::string> txoids;
    std::vector<Input> inputs;
    for (const auto& txo : utxos) {
      txoids.push_back(txo->id());
      inputs.push_back(Input::spend(*txo));
    }
    // The outputs are reserved before create, so they must be released again here if it fails.
    co_await ledger_.db().reserve_outputs(txoids);
    std::vector<AccountBase*> funding(1, this);
    // co_await is not allowed inside a catch handler, so the exception is captured and the release
    // runs after the handler.
    std::exception_ptr failure;
    try {
      built.emplace(co_await create(std::move(inputs), {}, funding, &to_account));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The builder releases what it reserved itself; these were reserved here.
      co_await ledger_.db().release_outputs(txoids);
      std::rethrow_exception(failure);
    }
  } else if (options.amount && *options.amount > 0) {
    // The payment goes to a usable address from the target account's change chain. Each output
    // pays amount/outputs with integer division, so any remainder is not sent. For example, 10
    // over 3 outputs gives three outputs of 3, a total of 9.
    const std::string address = co_await to_account.change().get_or_create_usable_address();
    const auto hash = crypto::address_to_hash160(address);
    std::vector<Output> outputs;
    for (std::int64_t i = 0; i < options.outputs; ++i)
      outputs.push_back(Output::pay_pubkey_hash(*options.amount / options.outputs, hash));
    std::vector<AccountBase*> funding(1, this);
    built.emplace(co_await create({}, std::move(outputs), funding, this));
  } else {
    throw error::ValueError("An amount is required.");
  }
  // A transaction that is not broadcast still has its outputs reserved, so they are released
  // before it is returned.
  if (!options.broadcast) {
    co_await ledger_.release_tx(*built);
    co_return std::move(*built);
  }
  std::exception_ptr failure;
  // As above, the failure is captured so that release_tx can be awaited outside the handler before
  // it is rethrown.
  try {
    co_await ledger_.broadcast(*built);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await ledger_.release_tx(*built);
    std::rethrow_exception(failure);
  }
  co_return std::move(*built);
}

}  // namespace vorn::wallet
