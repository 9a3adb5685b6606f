#pragma once
// Transactions, their inputs and outputs: the byte codec, ids, the signature hash and
// signing with explicit keys, fees, and the claim operations of outputs (claim ids,
// payloads, signing a claim with a channel key).
//
// Everything here is synchronous and touches no wallet state: coins, addresses and keys
// come from the caller (see tx_builder.h for funding through the ledger).
//
// Ownership: a Transaction owns its inputs and outputs by value. Each item holds a shared
// reference to its transaction's TXRef, so a copy of an output taken out of a transaction
// (a spent output, a channel) still knows the transaction's hash; when the transaction goes
// away, the reference keeps the hash it had.

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "schema/claim_id.h"
#include "wallet/bcd_data_stream.h"
#include "wallet/constants.h"
#include "wallet/script.h"

namespace vorn::crypto {
struct Network;
}

namespace vorn::schema {
class Claim;
class Fee;
class Purchase;
class Signable;
class Support;
}  // namespace vorn::schema

namespace vorn::wallet {

class Output;
class Transaction;
class TXRefMutable;

// What a ledger charges; the defaults are the chain's.
struct FeeRates {
  std::int64_t fee_per_byte = 50;
  std::int64_t fee_per_name_char = 0;
};

// What block headers know: the Julian day of a height (filled by the header store). The value
// is the day's start, a whole number and a half; cut to an integer it would name the day before.
class JulianDayEstimator {
 public:
  virtual ~JulianDayEstimator() = default;
  virtual double estimated_julian_day(int height) const = 0;
};

// ---- references ----

class TXRef {
 public:
  virtual ~TXRef() = default;
  // Double SHA-256 of the witness-free transaction, internal byte order.
  virtual const Hash32& hash() const = 0;
  // The hash reversed, as 64 lowercase hex digits.
  virtual const std::string& id() const = 0;
  virtual int height() const = 0;
  // The live transaction, for references owned by one; nullptr otherwise.
  virtual const Transaction* transaction() const { return nullptr; }
  // The outpoint of the transaction's first input, which claim signatures cover: from the
  // live transaction, or kept from it once it is gone; nullopt when unknown.
  virtual std::optional<schema::Outpoint> first_input() const { return std::nullopt; }
  bool is_null() const { return hash() == NULL_HASH32; }
};

class TXRefImmutable final : public TXRef {
 public:
  TXRefImmutable(const Hash32& hash, int height);
  static std::shared_ptr<const TXRefImmutable> from_hash(const Hash32& hash, int height = -1);
  // error::ValueError unless the id is 64 hex digits.
  static std::shared_ptr<const TXRefImmutable> from_id(std::string_view id, int height = -1);

  const Hash32& hash() const override { return hash_; }
  const std::string& id() const override;
  int height() const override { return height_; }

 private:
  Hash32 hash_;
  int height_;
  mutable std::optional<std::string> id_;  // most references are never shown
};

// A transaction output as inputs name it.
class TXORef {
 public:
  TXORef() = default;
  TXORef(std::shared_ptr<const TXRef> tx_ref, std::uint32_t position, std::shared_ptr<const Output> txo = nullptr);

  const std::shared_ptr<const TXRef>& tx_ref() const { return tx_ref_; }
  std::uint32_t position() const { return position_; }
  // "txid:position".
  std::string id() const;
  // The transaction hash and the position as 4 bytes little-endian.
  schema::Outpoint hash() const;
  bool is_null() const;
  // The spent output, once known (from the output itself, or attached by the ledger).
  const std::shared_ptr<const Output>& txo() const { return txo_; }
  void set_txo(std::shared_ptr<const Output> txo) { txo_ = std::move(txo); }

 private:
  std::shared_ptr<const TXRef> tx_ref_;
  std::uint32_t position_ = 0;
  std::shared_ptr<const Output> txo_;
};

// ---- inputs ----

class Input {
 public:
  static constexpr std::size_t NULL_SIGNATURE_SIZE = 72;
  static constexpr std::size_t NULL_PUBLIC_KEY_SIZE = 33;

  Input(TXORef txo_ref, InputScript script, std::uint32_t sequence = 0xFFFFFFFF);
  static Input coinbase(TXORef txo_ref, Bytes coinbase, std::uint32_t sequence = 0xFFFFFFFF);
  // Spends a pay-to-pubkey-hash output (claims, supports and updates included) with
  // placeholder signature and key, so the input has its signed size. error::ValueError
  // "Attempting to spend unsupported output." for any other output.
  static Input spend(const Output& txo);
  // Redeems a time-lock script-hash output with the given redeem script.
  static Input spend_time_lock(const Output& txo, Bytes redeem_script);

  const TXORef& txo_ref() const { return txo_ref_; }
  void set_txo(std::shared_ptr<const Output> txo) { txo_ref_.set_txo(std::move(txo)); }
  bool is_coinbase() const { return !script_; }
  // nullptr for a coinbase input.
  const InputScript* script() const { return script_ ? &*script_ : nullptr; }
  const Bytes& coinbase_bytes() const { return coinbase_; }
  std::uint32_t sequence() const { return sequence_; }
  void set_sequence(std::uint32_t sequence);

  // The spent output's amount; error::ValueError "Cannot resolve output to get amount."
  // while it is unknown.
  std::int64_t amount() const;
  // Whether the spent output is ours: false while it is unknown, null while the output's
  // own flag is.
  std::optional<bool> is_my_input() const;

  const std::shared_ptr<const TXRef>& tx_ref() const { return tx_ref_; }
  std::optional<std::uint32_t> position() const { return position_; }

  std::size_t size() const;
  std::int64_t get_fee(const FeeRates& rates) const;
  void serialize_to(BCDataStream& stream) const;

 private:
  friend class Transaction;
  Input() = default;
  void changed();

  TXORef txo_ref_;
  std::optional<InputScript> script_;
  Bytes coinbase_;
  std::uint32_t sequence_ = 0xFFFFFFFF;
  std::shared_ptr<const TXRef> tx_ref_;
  std::optional<std::uint32_t> position_;
};

// ---- outputs ----

class OutputEffectiveAmountEstimator;

class Output {
 public:
  // error::ValueError for a negative amount.
  Output(std::int64_t amount, OutputScript script);
  Output(const Output& other);
  Output& operator=(const Output& other);
  Output(Output&&) noexcept;
  Output& operator=(Output&&) noexcept;
  ~Output();

  // Names are UTF-8 text; claim ids are hex text (stored reversed, in internal order).
  static Output pay_pubkey_hash(std::int64_t amount, std::span<const std::uint8_t> pubkey_hash);
  static Output pay_script_hash(std::int64_t amount, std::span<const std::uint8_t> script_hash);
  static Output pay_claim_name_pubkey_hash(std::int64_t amount, std::string_view claim_name, const schema::Claim& claim,
                                           std::span<const std::uint8_t> pubkey_hash);
  static Output pay_update_claim_pubkey_hash(std::int64_t amount, std::string_view claim_name,
                                             std::string_view claim_id, const schema::Claim& claim,
                                             std::span<const std::uint8_t> pubkey_hash);
  static Output pay_support_pubkey_hash(std::int64_t amount, std::string_view claim_name, std::string_view claim_id,
                                        std::span<const std::uint8_t> pubkey_hash);
  static Output pay_support_data_pubkey_hash(std::int64_t amount, std::string_view claim_name,
                                             std::string_view claim_id, const schema::Support& support,
                                             std::span<const std::uint8_t> pubkey_hash);
  // A zero-amount data output naming the purchased claim.
  static Output add_purchase_data(const schema::Purchase& purchase);

  std::int64_t amount() const { return amount_; }
  void set_amount(std::int64_t amount);
  const OutputScript& script() const { return script_; }

  const std::shared_ptr<const TXRef>& tx_ref() const { return tx_ref_; }
  std::optional<std::uint32_t> position() const { return position_; }
  // For an output read apart from its transaction (the ledger's stored outputs).
  void set_tx_ref(std::shared_ptr<const TXRef> tx_ref, std::uint32_t position);
  // error::ValueError when the output is in no transaction.
  TXORef ref() const;
  std::string id() const;

  // ---- annotations: never serialised; filled by the wallet database and the ledger ----
  std::optional<bool> is_internal_transfer;
  std::optional<bool> is_spent;
  std::optional<bool> is_my_output;
  std::optional<bool> is_my_input;
  std::optional<std::int64_t> sent_supports;
  std::optional<std::int64_t> sent_tips;
  std::optional<std::int64_t> received_tips;
  std::shared_ptr<const Output> channel;          // the channel that signed this claim or support
  std::optional<crypto::PrivateKey> private_key;  // when this is one of the wallet's channels
  std::shared_ptr<const Output> purchase;         // on a payment: the purchase data after it
  std::shared_ptr<const Output> purchased_claim;
  std::shared_ptr<const Output> purchase_receipt;
  std::shared_ptr<const Output> reposted_claim;
  std::vector<std::shared_ptr<const Output>> claims;  // on a collection
  std::shared_ptr<const nlohmann::json> meta;

  // Copies the seven flags and sums plus channel and private key; null clears them all.
  void update_annotations(const Output* other);

  // ---- payment ----
  bool is_pubkey_hash() const;
  // error::KeyError when the script has none.
  const Bytes& pubkey_hash() const;
  bool is_script_hash() const;
  const Bytes& script_hash() const;
  // A 20-byte pubkey hash or script hash; a non-standard output has none.
  bool has_address() const;
  std::optional<std::string> get_address(const crypto::Network& network) const;

  // ---- claims ----
  bool is_claim() const { return script_.is_claim_name() || script_.is_update_claim(); }
  bool is_support() const { return script_.is_support_claim(); }
  bool is_support_data() const { return script_.is_support_claim_data(); }
  // Created here, or carried by an update or support. error::ValueError "No claim_id
  // associated." for other outputs; a claim created by an output in no transaction fails too.
  schema::ClaimHash claim_hash() const;
  std::string claim_id() const;
  // "No claim_name associated." for other outputs.
  std::string claim_name() const;
  std::string normalized_name() const;
  std::string permanent_url() const;

  // The payload, decoded once and kept. claim(): error::ValueError "Only claim name and
  // claim update have the claim payload." for other outputs, schema::DecodeError for bytes
  // that are no claim. After editing the returned object, call generate().
  schema::Claim& claim();
  const schema::Claim& claim() const;
  // nullptr instead of failing.
  const schema::Claim* can_decode_claim() const;
  // "Only supports with data can be represented as Supports." for other outputs.
  schema::Support& support();
  const schema::Support* can_decode_support() const;
  // The claim, or the support of a support with data.
  schema::Signable& signable();
  // A stream with a fee above zero.
  bool has_price() const;
  // The stream's fee; nullopt without one. A view into this output's claim.
  std::optional<schema::Fee> price();

  // ---- purchases ----
  bool is_purchase_data() const;
  // "Output does not have purchase data." for other outputs.
  const schema::Purchase& purchase_data() const;
  const schema::Purchase* can_decode_purchase_data() const;
  // From the paired purchase output, else from the purchased claim.
  std::optional<std::string> purchased_claim_id() const;

  // The type code the wallet database stores. Never throws.
  TxoType txo_type() const;

  // ---- claim signatures ----
  // Signs the payload with the channel's private key over the first input of this
  // output's transaction (or first_input_id, such as the placeholder while inputs are not
  // final), then rewrites the script. error::ChannelKeyNotFoundError without a key.
  void sign(const Output& channel, std::optional<std::span<const std::uint8_t>> first_input_id = std::nullopt);
  // Whether the payload names this channel and its signature verifies with the channel's
  // key. Legacy signatures cover the output's address, so they need the network. Never throws.
  bool is_signed_by(const Output& channel, const crypto::Network* network = nullptr) const;
  crypto::Sha256Digest get_signature_digest(const crypto::Network* network = nullptr) const;
  // This channel's signature of a comment: 128 hex digits.
  std::string sign_data(std::string_view data, std::string_view timestamp) const;
  void clear_signature();
  // Stores the key and writes its public key into this channel claim.
  void set_channel_private_key(const crypto::PrivateKey& key);
  bool is_channel_private_key(const crypto::PrivateKey& key) const;
  // Writes the decoded payload back into the script and regenerates it.
  void generate();

  // ---- size and fees ----
  std::size_t size() const;
  // Bytes times the rate; a new claim pays at least its name fee.
  std::int64_t get_fee(const FeeRates& rates) const;
  OutputEffectiveAmountEstimator get_estimator(const FeeRates& rates) const;
  void serialize_to(BCDataStream& stream) const;

 private:
  friend class Transaction;
  struct Caches;

  // The outpoint of the first input of this output's transaction.
  schema::Outpoint first_input_id() const;
  std::optional<schema::ClaimHash> try_claim_hash() const;
  void changed();

  std::int64_t amount_;
  OutputScript script_;
  std::shared_ptr<const TXRef> tx_ref_;
  std::optional<std::uint32_t> position_;
  mutable std::unique_ptr<Caches> caches_;  // decoded payloads; not copied
};

// A coin as coin selection sees it: its amount less the fee of spending it.
class OutputEffectiveAmountEstimator {
 public:
  OutputEffectiveAmountEstimator(const FeeRates& rates, std::shared_ptr<const Output> txo);

  std::shared_ptr<const Output> txo;
  Input txi;
  std::int64_t fee;
  std::int64_t effective_amount;

  bool operator<(const OutputEffectiveAmountEstimator& other) const {
    return effective_amount < other.effective_amount;
  }
};

// ---- transactions ----

class Transaction {
 public:
  Transaction();
  // Parses the bytes (extended witness form accepted) and keeps them as given.
  // error::ValueError for anything truncated, oversized or trailing.
  explicit Transaction(Bytes raw);
  static Transaction from_raw(std::span<const std::uint8_t> raw) { return Transaction(Bytes(raw.begin(), raw.end())); }
  Transaction(const Transaction& other);
  Transaction& operator=(const Transaction& other);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction();

  // -2 built here, -1 and 0 in the mempool, above 0 mined at that height.
  int height = -2;
  int position = -1;  // in its block
  bool is_verified = false;
  std::optional<double> julian_day;

  std::uint32_t version() const { return version_; }
  void set_version(std::uint32_t version);
  std::uint32_t locktime() const { return locktime_; }
  void set_locktime(std::uint32_t locktime);
  std::uint8_t is_segwit_flag() const { return is_segwit_flag_; }
  const std::vector<Bytes>& witnesses() const { return witnesses_; }

  // The bytes as parsed, else the serialisation (never the witness form).
  const Bytes& raw() const;
  const Bytes& raw_sans_segwit() const;
  const Hash32& hash() const;
  const std::string& id() const;
  std::shared_ptr<const TXRef> ref() const;
  std::size_t size() const { return raw().size(); }
  // Version, the two counts and locktime: the size less every input and output.
  std::size_t base_size() const;

  bool is_broadcast() const { return height > -2; }
  bool is_mempool() const { return height == -1 || height == 0; }
  bool is_confirmed() const { return height > 0; }
  std::optional<double> get_julian_day(const JulianDayEstimator& headers);

  std::span<const Input> inputs() const { return inputs_; }
  std::span<const Output> outputs() const { return outputs_; }
  // For changing an item in place (signing a claim, a sequence); the transaction's caches
  // follow every change.
  Output& output(std::size_t index);
  Input& input(std::size_t index);
  Transaction& add_inputs(std::vector<Input> inputs);
  Transaction& add_outputs(std::vector<Output> outputs);

  // Sums are overflow-checked (error::ValueError "Amount overflow.").
  std::int64_t input_sum() const;  // over inputs whose spent output is known
  std::int64_t output_sum() const;
  std::int64_t fee() const;
  // What this transaction moved into (positive) or out of our accounts. Fails while a
  // considered input or output has its flag unset.
  std::int64_t net_account_balance() const;
  std::int64_t get_base_fee(const FeeRates& rates) const;
  std::int64_t get_effective_input_sum(const FeeRates& rates) const;
  std::int64_t get_total_output_sum(const FeeRates& rates) const;

  // The bytes signed for input i (legacy form, SIGHASH_ALL) and their double SHA-256.
  Bytes signature_hash_preimage(std::size_t index) const;
  Hash32 signature_hash(std::size_t index) const;
  // Signs every input. keys: the keys of the pubkey hashes the spent outputs pay to;
  // extra_keys: the first one signs outputs that carry no pubkey hash (time locks).
  // error::ValueError "Cannot find private key for signing output." or "Don't know how to
  // spend this output.".
  void sign(std::span<const crypto::PrivateKey> keys, std::span<const crypto::PrivateKey> extra_keys = {});

  // ---- filters ----
  std::vector<const Input*> my_inputs() const;
  std::vector<const Output*> my_claim_outputs() const;
  std::vector<const Output*> my_update_outputs() const;
  std::vector<const Output*> my_support_outputs() const;
  std::vector<const Output*> other_support_outputs() const;
  std::vector<const Output*> any_purchase_outputs() const;
  // Spent outputs of ours that leave the claim tree: claims and updates not carried on by
  // an update of ours in this transaction, and every support.
  std::vector<std::shared_ptr<const Output>> my_abandon_outputs() const;

 private:
  friend class TXRefMutable;
  friend class Input;
  friend class Output;

  void parse(Bytes raw);
  void serialize(BCDataStream& stream) const;
  const Bytes& outputs_bytes() const;
  void write_signature_preimage(std::size_t index, BCDataStream& out) const;
  // inputs_only: the serialised outputs are still good.
  void reset(bool inputs_only = false);
  void adopt_items();
  bool ref_shared_outside() const;

  std::uint32_t version_ = 1;
  std::uint32_t locktime_ = 0;
  std::uint8_t is_segwit_flag_ = 0;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
  std::vector<Bytes> witnesses_;
  std::shared_ptr<TXRefMutable> ref_;
  mutable std::optional<Bytes> raw_;
  mutable bool raw_has_witness_ = false;
  mutable std::optional<Bytes> raw_sans_segwit_;
  mutable std::optional<Bytes> outputs_bytes_;
};

// The reference a transaction owns: its hash is computed on first use and dropped on change.
class TXRefMutable final : public TXRef {
 public:
  explicit TXRefMutable(Transaction* tx) : tx_(tx) {}
  const Hash32& hash() const override;
  const std::string& id() const override;
  int height() const override { return tx_ ? tx_->height : height_; }
  const Transaction* transaction() const override { return tx_; }
  std::optional<schema::Outpoint> first_input() const override;
  void reset() {
    hash_.reset();
    id_.reset();
  }
  ~TXRefMutable() override = default;

 private:
  friend class Transaction;
  friend class Input;
  friend class Output;
  // The transaction is going away while items still refer to it: keep what it was.
  void detach();

  Transaction* tx_;
  int height_ = -2;
  std::optional<schema::Outpoint> first_input_;  // kept when the transaction goes
  mutable std::optional<Hash32> hash_;
  mutable std::optional<std::string> id_;
};

}  // namespace vorn::wallet
