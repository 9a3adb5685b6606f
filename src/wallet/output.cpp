/*
 * Wraps one transaction output: an amount and an OutputScript, plus the annotations the wallet
 * attaches, such as ownership, spent state, channel, keys and resolve metadata. Factories build
 * pay-to-hash, claim, update, support and purchase-data scripts, and accessors read values back
 * out of the script. Claim, support and purchase payloads are decoded lazily into Caches and
 * memoized, failures included. Edits to a decoded payload reach the script only through
 * generate(), which reserializes the cached payloads, rebuilds the script and calls changed() so
 * the owning Transaction drops its stale bytes and id. Signing ties a claim or support to a
 * channel output's key, over the transaction's first input or, for legacy payloads, over the
 * output's address.
 */
#include <algorithm>

#include "crypto/address.h"
#include "crypto/base58.h"
#include "error/errors.h"
#include "schema/attrs.h"
#include "schema/claim.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "schema/types/message.h"
#include "schema/url.h"
#include "wallet/amount.h"
#include "wallet/transaction.h"

namespace vorn::wallet {

// Decoded payloads, kept so that a claim is parsed once. A failed decode is remembered too.
struct Output::Caches {
  // Each *_tried flag is set before decoding is attempted, so tried with a null pointer means the
  // payload did not decode, and the can_decode_* methods do not try again.
  bool claim_tried = false;
  std::unique_ptr<schema::Claim> claim;
  bool support_tried = false;
  std::unique_ptr<schema::Support> support;
  bool purchase_tried = false;
  std::unique_ptr<schema::Purchase> purchase;
};

namespace {

// Reinterprets the characters as bytes without copying; the span is valid only while the viewed
// text lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The reverse view, also without copying; the bytes are not checked to be valid text.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Rejecting a negative amount here means every output, factories included, starts with amount_ >=
// 0; set_amount keeps the same rule.
Output::Output(std::int64_t amount, OutputScript script) : amount_(amount), script_(std::move(script)) {
  if (amount < 0) throw error::ValueError("An output amount cannot be negative.");
}

// Copies every annotation, the amount, the script and the transaction link, but not caches_, which
// stays null, so the copy decodes its payloads again on first use.
Output::Output(const Output& other)
    : is_internal_transfer(other.is_internal_transfer),
      is_spent(other.is_spent),
      is_my_output(other.is_my_output),
      is_my_input(other.is_my_input),
      sent_supports(other.sent_supports),
      sent_tips(other.sent_tips),
      received_tips(other.received_tips),
      channel(other.channel),
      private_key(other.private_key),
      purchase(other.purchase),
      purchased_claim(other.purchased_claim),
      purchase_receipt(other.purchase_receipt),
      reposted_claim(other.reposted_claim),
      claims(other.claims),
      meta(other.meta),
      amount_(other.amount_),
      script_(other.script_),
      tx_ref_(other.tx_ref_),
      position_(other.position_) {}

Output& Output::operator=(const Output& other) {
  // Builds a full copy first and then move-assigns it, so the copy constructor's rules, including
  // the empty caches_, apply to assignment too.
  if (this != &other) *this = Output(other);
  return *this;
}

Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;
Output::~Output() = default;

// ---- factories ----

Output Output::pay_pubkey_hash(std::int64_t amount, std::span<const std::uint8_t> pubkey_hash) {
  return Output(amount, OutputScript::pay_pubkey_hash(pubkey_hash));
}

Output Output::pay_script_hash(std::int64_t amount, std::span<const std::uint8_t> script_hash) {
  return Output(amount, OutputScript::pay_script_hash(script_hash));
}

Output Output::pay_claim_name_pubkey_hash(std::int64_t amount, std::string_view claim_name, const schema::Claim& claim,
                                          std::span<const std::uint8_t> pubkey_hash) {
  const std::string payload = claim.to_bytes();
  Output out(amount, OutputScript::pay_claim_name_pubkey_hash(as_bytes(claim_name), as_bytes(payload), pubkey_hash));
  // The cache is seeded with a copy of the given claim, so claim() returns it without decoding the
  // script bytes just written, and generate() writes it back.
  out.caches_ = std::make_unique<Caches>();
  out.caches_->claim_tried = true;
  out.caches_->claim = std::make_unique<schema::Claim>(claim);
  return out;
}

Output Output::pay_update_claim_pubkey_hash(std::int64_t amount, std::string_view claim_name, std::string_view claim_id,
                                            const schema::Claim& claim, std::span<const std::uint8_t> pubkey_hash) {
  const std::string payload = claim.to_bytes();
  // claim_hash_from_id turns the textual claim_id into the hash bytes the update script carries.
  const auto hash = schema::claim_hash_from_id(claim_id);
  Output out(amount,
             OutputScript::pay_update_claim_pubkey_hash(as_bytes(claim_name), hash, as_bytes(payload), pubkey_hash));
  out.caches_ = std::make_unique<Caches>();
  out.caches_->claim_tried = true;
  out.caches_->claim = std::make_unique<schema::Claim>(claim);
  return out;
}

Output Output::pay_support_pubkey_hash(std::int64_t amount, std::string_view claim_name, std::string_view claim_id,
                                       std::span<const std::uint8_t> pubkey_hash) {
  const auto hash = schema::claim_hash_from_id(claim_id);
  // A plain support carries no payload, so no cache is seeded.
  return Output(amount, OutputScript::pay_support_pubkey_hash(as_bytes(claim_name), hash, pubkey_hash));
}

Output Output::pay_support_data_pubkey_hash(std::int64_t amount, std::string_view claim_name, std::string_view claim_id,
                                            const schema::Support& support, std::span<const std::uint8_t> pubkey_hash) {
  const std::string payload = support.to_bytes();
  const auto hash = schema::claim_hash_from_id(claim_id);
  Output out(amount,
             OutputScript::pay_support_data_pubkey_hash(as_bytes(claim_name), hash, as_bytes(payload), pubkey_hash));
  out.caches_ = std::make_unique<Caches>();
  out.caches_->support_tried = true;
  out.caches_->support = std::make_unique<schema::Support>(support);
  return out;
}

Output Output::add_purchase_data(const schema::Purchase& purchase) {
  // A zero-amount return-data output carrying the serialized purchase; is_purchase_data() later
  // recognizes it by its first byte.
  return Output(0, OutputScript::return_data(as_bytes(purchase.to_bytes())));
}

// ---- identity ----

void Output::set_amount(std::int64_t amount) {
  if (amount < 0) throw error::ValueError("An output amount cannot be negative.");
  amount_ = amount;
  // A new amount changes the serialized output, so changed() invalidates the owning transaction's
  // cached bytes and id.
  changed();
}

void Output::set_tx_ref(std::shared_ptr<const TXRef> tx_ref, std::uint32_t position) {
  // Only records where the output sits: the position is not checked against the transaction, and
  // changed() is not called because the bytes stay the same.
  tx_ref_ = std::move(tx_ref);
  position_ = position;
}

TXORef Output::ref() const {
  // position_ is optional, so position 0 is valid; both the reference and a position are required.
  if (!tx_ref_ || !position_) throw error::ValueError("Output is not part of a transaction.");
  return TXORef(tx_ref_, *position_);
}

std::string Output::id() const { return ref().id(); }

void Output::changed() {
  // An output changed in place: its transaction's bytes and id are stale. A copy taken out
  // of the transaction shares the reference but not the bytes, so it leaves it alone.
  const auto* owner = dynamic_cast<const TXRefMutable*>(tx_ref_.get());
  // An output linked to an immutable reference, or not yet placed, has no owner to reset.
  if (!owner || !owner->tx_ || !position_) return;
  Transaction& tx = *owner->tx_;
  if (*position_ < tx.outputs_.size() && &tx.outputs_[*position_] == this) tx.reset();
}

// A null other clears all nine annotations; otherwise all nine are copied from other. Amount,
// script, transaction link, purchase links, claims and meta are left untouched.
void Output::update_annotations(const Output* other) {
  if (!other) {
    is_internal_transfer.reset();
    is_spent.reset();
    is_my_output.reset();
    is_my_input.reset();
    sent_supports.reset();
    sent_tips.reset();
    received_tips.reset();
    channel.reset();
    private_key.reset();
    return;
  }
  is_internal_transfer = other->is_internal_transfer;
  is_spent = other->is_spent;
  is_my_output = other->is_my_output;
  is_my_input = other->is_my_input;
  sent_supports = other->sent_supports;
  sent_tips = other->sent_tips;
  received_tips = other->received_tips;
  channel = other->channel;
  private_key = other->private_key;
}

// ---- payment ----

bool Output::is_pubkey_hash() const { return script_.values().contains("pubkey_hash"); }
const Bytes& Output::pubkey_hash() const { return script_.values().bytes("pubkey_hash"); }
// The script kind is checked too, not just the presence of a script_hash value.
bool Output::is_script_hash() const { return script_.values().contains("script_hash") && script_.is_pay_script_hash(); }
const Bytes& Output::script_hash() const { return script_.values().bytes("script_hash"); }

bool Output::has_address() const {
  // Only a 20-byte hash makes an address; any other length gives false, and get_address returns
  // nullopt.
  if (is_pubkey_hash()) return pubkey_hash().size() == 20;
  if (is_script_hash()) return script_hash().size() == 20;
  return false;
}

std::optional<std::string> Output::get_address(const crypto::Network& network) const {
  if (!has_address()) return std::nullopt;
  if (is_pubkey_hash()) return crypto::hash160_to_address(network, pubkey_hash());
  return crypto::hash160_to_script_address(network, script_hash());
}

// ---- claims ----

std::optional<schema::ClaimHash> Output::try_claim_hash() const {
  // A new claim's hash is derived from its transaction hash and output position, so it exists only
  // once the output is placed. Updates and supports carry the claim_id in the script instead.
  if (script_.is_claim_name()) {
    if (!tx_ref_ || !position_) return std::nullopt;
    return schema::claim_hash(tx_ref_->hash(), *position_);
  }
  if (script_.is_update_claim() || script_.is_support_claim()) {
    const Bytes& id = script_.values().bytes("claim_id");
    // A claim_id of the wrong length yields nullopt rather than a truncated or padded hash.
    if (id.size() != schema::ClaimHash().size()) return std::nullopt;
    schema::ClaimHash hash;
    std::copy(id.begin(), id.end(), hash.begin());
    return hash;
  }
  return std::nullopt;
}

schema::ClaimHash Output::claim_hash() const {
  // Throws rather than returning nullopt, with messages that tell the three failures apart: no
  // claim in the script, an unplaced new claim, and a malformed claim_id.
  if (!script_.is_claim_involved()) throw error::ValueError("No claim_id associated.");
  if (script_.is_claim_name() && (!tx_ref_ || !position_))
    throw error::ValueError("Output is not part of a transaction.");
  const auto hash = try_claim_hash();
  if (!hash) throw error::ValueError("Claim id is not 20 bytes long.");
  return *hash;
}

std::string Output::claim_id() const { return schema::claim_id(claim_hash()); }

std::string Output::claim_name() const {
  if (!script_.is_claim_involved()) throw error::ValueError("No claim_name associated.");
  const Bytes& name = script_.values().bytes("claim_name");
  // The name bytes are copied as they stand; normalized_name() applies normalization.
  return std::string(as_text(name));
}

std::string Output::normalized_name() const { return schema::normalize_name(claim_name()); }

std::string Output::permanent_url() const {
  if (!script_.is_claim_involved()) throw error::ValueError("No claim associated.");
  return schema::permanent_url(claim_name(), claim_id());
}

namespace {

// Any failure of a decoder (malformed protobuf, legacy JSON, bad keys) means "cannot decode".
template <typename F>
auto try_decode(F decode) -> decltype(decode()) {
  // Gives the decoder's result, or nullptr when it throws any std::exception, so callers see an
  // undecodable payload as null.
  try {
    return decode();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const schema::Claim* Output::can_decode_claim() const {
  // Memoized: a failure is cached as null, and later calls return null without decoding again.
  // caches_ is created on first need.
  if (!is_claim()) return nullptr;
  if (!caches_) caches_ = std::make_unique<Caches>();
  if (!caches_->claim_tried) {
    caches_->claim_tried = true;
    caches_->claim = try_decode([&] {
      return std::make_unique<schema::Claim>(schema::Claim::from_bytes(as_text(script_.values().bytes("claim"))));
    });
  }
  return caches_->claim.get();
}

const schema::Claim& Output::claim() const {
  if (!is_claim()) throw error::ValueError("Only claim name and claim update have the claim payload.");
  // can_decode_claim() also creates caches_, so the fallback below can write into it; that
  // fallback decode is not wrapped, so the decoder's exception reaches the caller.
  if (const auto* claim = can_decode_claim()) return *claim;
  // Decode again to report why.
  caches_->claim = std::make_unique<schema::Claim>(schema::Claim::from_bytes(as_text(script_.values().bytes("claim"))));
  return *caches_->claim;
}

// Hands out the cached claim for editing; edits reach the script only after generate().
schema::Claim& Output::claim() { return const_cast<schema::Claim&>(std::as_const(*this).claim()); }

const schema::Support* Output::can_decode_support() const {
  if (!is_support_data()) return nullptr;
  if (!caches_) caches_ = std::make_unique<Caches>();
  if (!caches_->support_tried) {
    caches_->support_tried = true;
    caches_->support = try_decode([&] {
      return std::make_unique<schema::Support>(schema::Support::from_bytes(as_text(script_.values().bytes("support"))));
    });
  }
  return caches_->support.get();
}

schema::Support& Output::support() {
  if (!is_support_data()) throw error::ValueError("Only supports with data can be represented as Supports.");
  // Same pattern as claim(): after a cached failure, the decode is run again unwrapped, so its
  // exception reaches the caller.
  if (!can_decode_support())
    caches_->support =
        std::make_unique<schema::Support>(schema::Support::from_bytes(as_text(script_.values().bytes("support"))));
  return *caches_->support;
}

schema::Signable& Output::signable() {
  // A support with data takes precedence; anything else is treated as a claim, and claim() throws
  // when the output is neither.
  if (is_support_data()) return support();
  return claim();
}

bool Output::has_price() const {
  // Uses the non-throwing decode, so a claim that does not decode simply has no price.
  const schema::Claim* decoded = can_decode_claim();
  if (!decoded || !decoded->is_stream()) return false;
  auto stream = const_cast<schema::Claim*>(decoded)->stream();
  if (!stream.has_fee()) return false;
  const auto amount = stream.fee().amount();
  // A fee counts as a price only when it has an amount greater than a default-constructed Decimal.
  return amount && *amount > schema::Decimal();
}

std::optional<schema::Fee> Output::price() {
  if (!has_price()) return std::nullopt;
  // has_price() returned true, so the claim decodes and claim() does not throw.
  return claim().stream().fee();
}

// ---- purchases ----

bool Output::is_purchase_data() const {
  if (!script_.is_return_data()) return false;
  const Bytes& data = script_.values().bytes("data");
  // Empty data is ruled out before the first byte is read. Any return-data output starting with
  // START_BYTE counts, whether or not it decodes.
  return !data.empty() && data[0] == schema::Purchase::START_BYTE;
}

const schema::Purchase* Output::can_decode_purchase_data() const {
  if (!is_purchase_data()) return nullptr;
  if (!caches_) caches_ = std::make_unique<Caches>();
  if (!caches_->purchase_tried) {
    caches_->purchase_tried = true;
    caches_->purchase = try_decode([&] {
      // Same memoization as claims: purchase_tried is set first, so a failed decode is cached as
      // null.
      return std::make_unique<schema::Purchase>(schema::Purchase::from_bytes(as_text(script_.values().bytes("data"))));
    });
  }
  return caches_->purchase.get();
}

const schema::Purchase& Output::purchase_data() const {
  if (!is_purchase_data()) throw error::ValueError("Output does not have purchase data.");
  if (const auto* decoded = can_decode_purchase_data()) return *decoded;
  caches_->purchase =
      std::make_unique<schema::Purchase>(schema::Purchase::from_bytes(as_text(script_.values().bytes("data"))));
  return *caches_->purchase;
}

std::optional<std::string> Output::purchased_claim_id() const {
  // A linked purchase output takes precedence; if its data does not decode, the result is nullopt
  // and purchased_claim is not consulted.
  if (purchase) {
    if (const auto* decoded = purchase->can_decode_purchase_data()) return decoded->claim_id();
    return std::nullopt;
  }
  if (purchased_claim) {
    const auto hash = purchased_claim->try_claim_hash();
    // An unplaced new claim, or one with a malformed id, has no hash, which gives nullopt.
    if (hash) return schema::claim_id(*hash);
  }
  return std::nullopt;
}

TxoType Output::txo_type() const {
  // A claim whose payload does not decode, or has no recognized type, is reported as a stream.
  // Purchase is decided by the purchase link, not by this script.
  if (is_claim()) {
    const schema::Claim* decoded = can_decode_claim();
    const auto kind = decoded ? decoded->claim_type() : std::nullopt;
    if (kind == schema::Claim::CHANNEL) return TxoType::channel;
    if (kind == schema::Claim::COLLECTION) return TxoType::collection;
    if (kind == schema::Claim::REPOST) return TxoType::repost;
    return TxoType::stream;
  }
  if (is_support()) return TxoType::support;
  if (purchase) return TxoType::purchase;
  return TxoType::other;
}

// ---- claim signatures ----

schema::Outpoint Output::first_input_id() const {
  // Only the transaction link knows the inputs, so an unplaced output, or one whose transaction
  // has no inputs, throws.
  const auto first = tx_ref_ ? tx_ref_->first_input() : std::nullopt;
  if (!first) throw error::ValueError("The output's transaction has no inputs to sign the claim over.");
  return *first;
}

// The signature covers the channel's claim hash and either first_input or, when that is absent,
// the owning transaction's first input, which must therefore be in place. Afterwards a copy of
// channel_output is stored, and generate() writes the signed payload into the script.
void Output::sign(const Output& channel_output, std::optional<std::span<const std::uint8_t>> first_input) {
  if (!channel_output.private_key) throw error::ChannelKeyNotFoundError();
  schema::Signable& payload = signable();
  // Throws when channel_output has no claim hash, for example an unplaced new channel.
  const schema::ClaimHash channel_hash = channel_output.claim_hash();
  if (first_input) {
    payload.sign(channel_hash, *channel_output.private_key, *first_input);
  } else {
    const auto outpoint = first_input_id();
    payload.sign(channel_hash, *channel_output.private_key, outpoint);
  }
  channel = std::make_shared<const Output>(channel_output);
  generate();
}

bool Output::is_signed_by(const Output& channel_output, const crypto::Network* network) const {
  // Never throws: any failure, including a missing transaction for the first input, gives false.
  try {
    const schema::Signable* payload = nullptr;
    if (is_claim()) payload = can_decode_claim();
    if (is_support_data()) payload = can_decode_support();
    if (!payload || !payload->is_signed() || !payload->signing_channel_hash) return false;
    // A signature verifies only against the channel it names: the key of another channel's
    // output must not vouch for it.
    const auto channel_hash = channel_output.try_claim_hash();
    if (!channel_hash || *channel_hash != *payload->signing_channel_hash) return false;
    const schema::Claim* channel_claim = channel_output.can_decode_claim();
    if (!channel_claim || !channel_claim->is_channel()) return false;
    const auto public_key = const_cast<schema::Claim*>(channel_claim)->channel().public_key_bytes();
    Bytes address_bytes;
    // A payload that keeps an unsigned_payload is checked against this output's Base58-decoded
    // address, which needs a network; the others are checked against the transaction's first
    // input.
    if (payload->unsigned_payload) {
      const auto address = network ? get_address(*network) : std::nullopt;
      if (!address) return false;
      address_bytes = crypto::Base58::decode(*address);
    }
    const auto first_input = payload->unsigned_payload ? schema::Outpoint{} : first_input_id();
    return payload->is_signed_by(*channel_hash, public_key, first_input, address_bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// Picks the same digest as is_signed_by, but uses the throwing decoders and throws instead of
// returning false.
crypto::Sha256Digest Output::get_signature_digest(const crypto::Network* network) const {
  const schema::Signable* payload = nullptr;
  if (is_claim()) payload = &claim();
  if (is_support_data()) payload = &const_cast<Output*>(this)->support();
  if (!payload) throw error::ValueError("Only claims and supports with data are signed.");
  if (payload->unsigned_payload) {
    const auto address = network ? get_address(*network) : std::nullopt;
    if (!address) throw error::ValueError("A legacy signature covers the output's address: a network is needed.");
    return payload->legacy_signature_digest(crypto::Base58::decode(*address));
  }
  return payload->signature_digest(first_input_id());
}

std::string Output::sign_data(std::string_view data, std::string_view timestamp) const {
  if (!private_key) throw error::ChannelKeyNotFoundError();
  // The output must hold private_key and a claim hash; the data is signed under this output's own
  // claim hash.
  return schema::sign_data(*private_key, claim_hash(), data, timestamp);
}

void Output::clear_signature() {
  // Drops the signature and the channel link, then regenerates the script so the owning
  // transaction is reset.
  signable().clear_signature();
  channel.reset();
  generate();
}

void Output::set_channel_private_key(const crypto::PrivateKey& key) {
  // Throws unless the claim decodes. The public key is written into the claim before the key is
  // stored, so a failure leaves private_key unchanged.
  claim().channel().set_public_key_bytes(key.public_key().pubkey_bytes());
  private_key = key;
  generate();
}

bool Output::is_channel_private_key(const crypto::PrivateKey& key) const {
  std::vector<std::uint8_t> stored;
  try {
    stored = const_cast<Output*>(this)->claim().channel().public_key_bytes();
  } catch (const error::Error&) {
    return false;  // a stored key we cannot read matches no key of ours
  }
  const auto& mine = key.public_key().pubkey_bytes();
  // Compares the stored channel public key with the key's, byte for byte; the lengths must match
  // too.
  return std::equal(stored.begin(), stored.end(), mine.begin(), mine.end());
}

void Output::generate() {
  // Only payloads that were decoded or seeded are written back; a payload that was never decoded
  // leaves its script value as it was.
  if (caches_ && caches_->claim && is_claim()) {
    const std::string bytes = caches_->claim->to_bytes();
    script_.mutable_values().set("claim", Bytes(bytes.begin(), bytes.end()));
  }
  if (caches_ && caches_->support && is_support_data()) {
    const std::string bytes = caches_->support->to_bytes();
    script_.mutable_values().set("support", Bytes(bytes.begin(), bytes.end()));
  }
  script_.generate();
  // changed() comes last, so the transaction is reset only after the script bytes are final.
  changed();
}

// ---- size and fees ----

std::size_t Output::size() const { return 8 + BCDataStream::compact_size_length(script_.size()) + script_.size(); }

// The fee is the serialized size (8 amount bytes, the script's length prefix and the script) times
// fee_per_byte, and a new claim pays at least fee_per_name_char per name byte. E.g. 40 bytes at 50
// per byte is 2000, while a 5-byte name at 200000 per char is 1000000, so the claim pays 1000000.
std::int64_t Output::get_fee(const FeeRates& rates) const {
  const std::int64_t size_fee = checked_mul(static_cast<std::int64_t>(size()), rates.fee_per_byte);
  if (!script_.is_claim_name()) return size_fee;
  const auto name_size = static_cast<std::int64_t>(script_.values().bytes("claim_name").size());
  return std::max(size_fee, checked_mul(name_size, rates.fee_per_name_char));
}

OutputEffectiveAmountEstimator Output::get_estimator(const FeeRates& rates) const {
  // The estimator holds its own copy of this output, so it stays valid after this output changes
  // or goes away.
  return OutputEffectiveAmountEstimator(rates, std::make_shared<const Output>(*this));
}

void Output::serialize_to(BCDataStream& stream) const {
  // The amount is never negative, so the cast to uint64 keeps its value.
  stream.write_uint64(static_cast<std::uint64_t>(amount_));
  stream.write_string(script_.source());
}

// effective_amount is the output's amount less the fee of an input spending it, e.g. 100000 minus
// a 14800 fee is 85200. Each initializer reads a member set before it, which relies on the members
// being declared in this order.
OutputEffectiveAmountEstimator::OutputEffectiveAmountEstimator(const FeeRates& rates,
                                                               std::shared_ptr<const Output> txo_)
    : txo(std::move(txo_)),
      txi(Input::spend(*txo)),
      fee(txi.get_fee(rates)),
      effective_amount(checked_sub(txo->amount(), fee)) {}

}  // namespace vorn::wallet
