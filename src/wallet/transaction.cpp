/*
 * Parses raw transactions, rebuilds them from inputs and outputs, hashes and signs them, and sums
 * their amounts. Every input and output holds the transaction's one mutable reference (ref_) with
 * its own index, so an item can reach its transaction and read the transaction's hash and id. The
 * serialised bytes (raw_, raw_sans_segwit_, outputs_bytes_) and the reference's hash are cached.
 * Every mutation goes through reset() to drop those caches: set_version, set_locktime, input(),
 * output(), add_inputs, add_outputs, Input::changed and sign all call it. sign() needs each
 * input's spent output attached, as Input::spend does, before it runs.
 */
#include "wallet/transaction.h"

#include <algorithm>
#include <unordered_map>

#include "crypto/hash.h"
#include "error/errors.h"
#include "utils/hex.h"
#include "wallet/amount.h"

namespace vorn::wallet {

namespace {

// Ids show the hash bytes in reverse order; TXRefImmutable::from_id undoes this by reversing the
// decoded bytes back into a hash.
std::string reversed_hex(const Hash32& hash) {
  Hash32 reversed;
  std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
  return utils::hex_encode(reversed);
}

// Smallest serialised input (32-byte hash, index, empty script, sequence) and output
// (amount, empty script): counts are checked against them before anything is reserved.
constexpr std::size_t MIN_INPUT_SIZE = 32 + 4 + 1 + 4;
// An input needs at least 41 bytes and an output 9, so a count larger than the bytes left could
// hold is refused.
constexpr std::size_t MIN_OUTPUT_SIZE = 8 + 1;

}  // namespace

// ---- references ----

TXRefImmutable::TXRefImmutable(const Hash32& hash, int height) : hash_(hash), height_(height) {}

std::shared_ptr<const TXRefImmutable> TXRefImmutable::from_hash(const Hash32& hash, int height) {
  return std::make_shared<const TXRefImmutable>(hash, height);
}

// The length check runs before decoding, so only a 64-digit id reaches hex_decode. The reverse
// copy puts the id's last two digits in hash[0].
std::shared_ptr<const TXRefImmutable> TXRefImmutable::from_id(std::string_view id, int height) {
  if (id.size() != 64) throw error::ValueError("A transaction id is 64 hex digits.");
  const auto bytes = utils::hex_decode(id);
  Hash32 hash;
  std::reverse_copy(bytes.begin(), bytes.end(), hash.begin());
  return from_hash(hash, height);
}

// The hash of an immutable reference never changes, so the id is built once and kept.
const std::string& TXRefImmutable::id() const {
  if (!id_) id_ = reversed_hex(hash_);
  return *id_;
}

// The hash is taken over the serialisation without witnesses, so witness data never changes a
// transaction's hash or id. The cached value stays until the transaction's reset() calls
// ref_->reset().
const Hash32& TXRefMutable::hash() const {
  if (!hash_) {
    if (!tx_) throw error::RuntimeError("The transaction of this reference is gone.");
    hash_ = crypto::double_sha256(tx_->raw_sans_segwit());
  }
  return *hash_;
}

const std::string& TXRefMutable::id() const {
  if (!id_) id_ = reversed_hex(hash());
  return *id_;
}

// While attached, this reads the live transaction's first input. After detach() it returns the
// value saved there, and it gives nullopt when there are no inputs.
std::optional<schema::Outpoint> TXRefMutable::first_input() const {
  if (!tx_) return first_input_;
  if (tx_->inputs().empty()) return std::nullopt;
  return tx_->inputs().front().txo_ref().hash();
}

// hash() and first_input() both read tx_, so they must run before tx_ is cleared. If they fail, a
// later hash() throws the RuntimeError because tx_ is null by then.
void TXRefMutable::detach() {
  if (!tx_) return;
  try {
    hash();
    // Outputs read apart from their transaction (the wallet database's) still check and
    // make claim signatures.
    first_input_ = first_input();
  } catch (...) {
    // Out of memory while serialising: the reference stays without a hash.
  }
  height_ = tx_->height;
  tx_ = nullptr;
}

TXORef::TXORef(std::shared_ptr<const TXRef> tx_ref, std::uint32_t position, std::shared_ptr<const Output> txo)
    : tx_ref_(std::move(tx_ref)), position_(position), txo_(std::move(txo)) {}

// For example, the second output gives "<id>:1".
std::string TXORef::id() const {
  if (!tx_ref_) throw error::ValueError("Output reference without a transaction.");
  return tx_ref_->id() + ":" + std::to_string(position_);
}

schema::Outpoint TXORef::hash() const {
  if (!tx_ref_) throw error::ValueError("Output reference without a transaction.");
  return schema::outpoint(tx_ref_->hash(), position_);
}

bool TXORef::is_null() const { return !tx_ref_ || tx_ref_->is_null(); }

// ---- inputs ----

Input::Input(TXORef txo_ref, InputScript script, std::uint32_t sequence)
    : txo_ref_(std::move(txo_ref)), script_(std::move(script)), sequence_(sequence) {}

// A coinbase input keeps its bytes as they are, with no InputScript. size() and serialize_to()
// fall back to coinbase_ when script_ is empty.
Input Input::coinbase(TXORef txo_ref, Bytes coinbase, std::uint32_t sequence) {
  Input input;
  input.txo_ref_ = std::move(txo_ref);
  input.coinbase_ = std::move(coinbase);
  input.sequence_ = sequence;
  return input;
}

namespace {
// These are zero-filled placeholders of a fixed size. Until sign() replaces them, size() and
// get_fee() of an unsigned input count a script of that length.
const Bytes& null_signature() {
  static const Bytes value(Input::NULL_SIGNATURE_SIZE, 0);
  return value;
}
const Bytes& null_public_key() {
  static const Bytes value(Input::NULL_PUBLIC_KEY_SIZE, 0);
  return value;
}
// The spent output is copied into a shared const Output so the input can read its amount and
// script later. The copy also holds the spent transaction's reference, which is one kind of
// outside holder that ref_shared_outside() counts.
TXORef spent_ref(const Output& txo) {
  if (!txo.tx_ref() || !txo.position()) throw error::ValueError("Cannot spend an output that is in no transaction.");
  return TXORef(txo.tx_ref(), *txo.position(), std::make_shared<const Output>(txo));
}
}  // namespace

// Only pay-pubkey-hash outputs are accepted here; the null signature and pubkey are overwritten by
// sign().
Input Input::spend(const Output& txo) {
  if (!txo.script().is_pay_pubkey_hash()) throw error::ValueError("Attempting to spend unsupported output.");
  return Input(spent_ref(txo), InputScript::redeem_pubkey_hash(null_signature(), null_public_key()));
}

// The spent output's kind is not checked. No height or pubkey hash is passed, so the timelock
// redeem script is parsed from redeem_script.
Input Input::spend_time_lock(const Output& txo, Bytes redeem_script) {
  return Input(spent_ref(txo),
               InputScript::redeem_time_lock_script_hash(null_signature(), null_public_key(), std::nullopt,
                                                         std::nullopt, std::move(redeem_script)));
}

void Input::set_sequence(std::uint32_t sequence) {
  sequence_ = sequence;
  changed();
}

// This only acts while the input sits inside a live transaction. The address check skips a copy of
// an input, which carries the same tx_ref_ and position_ but is not the element in inputs_. Only
// inputs changed, so outputs_bytes_ is kept.
void Input::changed() {
  // Changed in place inside its transaction: the transaction's bytes and id are stale.
  const auto* owner = dynamic_cast<const TXRefMutable*>(tx_ref_.get());
  if (!owner || !owner->tx_ || !position_) return;
  Transaction& tx = *owner->tx_;
  if (*position_ < tx.inputs_.size() && &tx.inputs_[*position_] == this) tx.reset(true);
}

std::int64_t Input::amount() const {
  if (!txo_ref_.txo()) throw error::ValueError("Cannot resolve output to get amount.");
  return txo_ref_.txo()->amount();
}

// Gives false when the spent output is unknown. Otherwise it passes on the output's flag, which is
// nullopt when the flag was never set.
std::optional<bool> Input::is_my_input() const {
  if (!txo_ref_.txo()) return false;
  return txo_ref_.txo()->is_my_output;
}

// The fields are a 32-byte hash, a 4-byte index, the script length prefix, the script and a 4-byte
// sequence. For a 107-byte script the prefix is one byte, giving 32+4+1+107+4 = 148.
std::size_t Input::size() const {
  const std::size_t script_size = script_ ? script_->size() : coinbase_.size();
  return 32 + 4 + BCDataStream::compact_size_length(script_size) + script_size + 4;
}

// For example, 148 bytes at a fee_per_byte of 10 costs 1480.
std::int64_t Input::get_fee(const FeeRates& rates) const {
  return checked_mul(static_cast<std::int64_t>(size()), rates.fee_per_byte);
}

// An input with no transaction reference writes the all-zero hash, and a coinbase input writes its
// raw bytes in place of a script.
void Input::serialize_to(BCDataStream& stream) const {
  const Hash32& hash = txo_ref_.tx_ref() ? txo_ref_.tx_ref()->hash() : NULL_HASH32;
  stream.write(hash);
  stream.write_uint32(txo_ref_.position());
  stream.write_string(script_ ? std::span<const std::uint8_t>(script_->source()) : coinbase_);
  stream.write_uint32(sequence_);
}

// ---- transactions ----

Transaction::Transaction() : ref_(std::make_shared<TXRefMutable>(this)) {}

// ref_ is created before parse() so adopt_items() can hand it to the parsed items.
Transaction::Transaction(Bytes raw) : ref_(std::make_shared<TXRefMutable>(this)) { parse(std::move(raw)); }

// The copy gets its own reference, so it never shares the original's cached hash or back-pointer.
// The copied items still point at other's reference until adopt_items() re-points and renumbers
// them.
Transaction::Transaction(const Transaction& other)
    : height(other.height),
      position(other.position),
      is_verified(other.is_verified),
      julian_day(other.julian_day),
      version_(other.version_),
      locktime_(other.locktime_),
      is_segwit_flag_(other.is_segwit_flag_),
      inputs_(other.inputs_),
      outputs_(other.outputs_),
      witnesses_(other.witnesses_),
      ref_(std::make_shared<TXRefMutable>(this)),
      raw_(other.raw_),
      raw_has_witness_(other.raw_has_witness_),
      raw_sans_segwit_(other.raw_sans_segwit_),
      outputs_bytes_(other.outputs_bytes_) {
  adopt_items();
}

// Copying into a temporary and move-assigning lets the move path detach this transaction's old
// reference if anything outside still holds it.
Transaction& Transaction::operator=(const Transaction& other) {
  if (this != &other) *this = Transaction(other);
  return *this;
}

// The reference moves with the items, which already hold it, so only its back-pointer needs
// updating. The moved-from transaction is left with a null ref_, so its destructor does not detach
// anything.
Transaction::Transaction(Transaction&& other) noexcept
    : height(other.height),
      position(other.position),
      is_verified(other.is_verified),
      julian_day(other.julian_day),
      version_(other.version_),
      locktime_(other.locktime_),
      is_segwit_flag_(other.is_segwit_flag_),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)),
      witnesses_(std::move(other.witnesses_)),
      ref_(std::move(other.ref_)),
      raw_(std::move(other.raw_)),
      raw_has_witness_(other.raw_has_witness_),
      raw_sans_segwit_(std::move(other.raw_sans_segwit_)),
      outputs_bytes_(std::move(other.outputs_bytes_)) {
  if (ref_) ref_->tx_ = this;
}

// Outside holders of the old reference get its hash frozen before ref_ is replaced; otherwise they
// would keep a pointer to a transaction that no longer owns them.
Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this == &other) return *this;
  if (ref_shared_outside()) ref_->detach();
  height = other.height;
  position = other.position;
  is_verified = other.is_verified;
  julian_day = other.julian_day;
  version_ = other.version_;
  locktime_ = other.locktime_;
  is_segwit_flag_ = other.is_segwit_flag_;
  inputs_ = std::move(other.inputs_);
  outputs_ = std::move(other.outputs_);
  witnesses_ = std::move(other.witnesses_);
  ref_ = std::move(other.ref_);
  raw_ = std::move(other.raw_);
  raw_has_witness_ = other.raw_has_witness_;
  raw_sans_segwit_ = std::move(other.raw_sans_segwit_);
  outputs_bytes_ = std::move(other.outputs_bytes_);
  if (ref_) ref_->tx_ = this;
  return *this;
}

// With 2 inputs and 3 outputs the baseline count is 6 (ref_ itself plus one per item), so a count
// of 7 or more means a holder outside.
bool Transaction::ref_shared_outside() const {
  // Each item of this transaction holds one reference; any more belong to copies outside.
  return ref_ && static_cast<std::size_t>(ref_.use_count()) > 1 + inputs_.size() + outputs_.size();
}

// When nothing outside holds the reference, it is released along with the items, so there is
// nothing to detach.
Transaction::~Transaction() {
  // Outputs copied out of this transaction (spent outputs, channels) keep its hash.
  if (ref_shared_outside()) ref_->detach();
}

void Transaction::adopt_items() {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    inputs_[i].tx_ref_ = ref_;
    inputs_[i].position_ = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    outputs_[i].tx_ref_ = ref_;
    outputs_[i].position_ = static_cast<std::uint32_t>(i);
  }
}

// inputs_only keeps outputs_bytes_, which depends only on the outputs. A change to an output needs
// the full reset.
void Transaction::reset(bool inputs_only) {
  raw_.reset();
  raw_has_witness_ = false;
  raw_sans_segwit_.reset();
  if (!inputs_only) outputs_bytes_.reset();
  ref_->reset();
}

// The version is part of raw() but not of outputs_bytes(), so only the input-side caches are
// dropped; set_locktime follows the same rule.
void Transaction::set_version(std::uint32_t version) {
  version_ = version;
  reset(true);
}

void Transaction::set_locktime(std::uint32_t locktime) {
  locktime_ = locktime;
  reset(true);
}

// A zero input count is read as the marker of the extended form. The parsed bytes are kept
// verbatim in raw_, witness data included.
void Transaction::parse(Bytes raw) {
  BCDataStream stream(std::move(raw));
  version_ = stream.require_uint32();
  std::size_t input_count = stream.require_count(MIN_INPUT_SIZE);
  bool extended = false;
  if (input_count == 0) {
    // The extended form: a flag byte, then the real count; witnesses follow the outputs.
    extended = true;
    is_segwit_flag_ = stream.require_uint8();
    input_count = stream.require_count(MIN_INPUT_SIZE);
  }
  inputs_.reserve(input_count);
  for (std::size_t i = 0; i < input_count; ++i) {
    Hash32 hash;
    const auto hash_bytes = stream.read_bytes(hash.size());
    std::copy(hash_bytes.begin(), hash_bytes.end(), hash.begin());
    const std::uint32_t index = stream.require_uint32();
    const auto script = stream.require_string(true);
    const std::uint32_t sequence = stream.require_uint32();
    // The spent transaction is referred to by hash alone, as an immutable reference.
    TXORef ref(TXRefImmutable::from_hash(hash), index);
    // An all-zero spent hash marks a coinbase input, whose bytes are not parsed as a script.
    if (hash == NULL_HASH32) {
      inputs_.push_back(Input::coinbase(std::move(ref), Bytes(script.begin(), script.end()), sequence));
    } else {
      inputs_.emplace_back(std::move(ref), InputScript(Bytes(script.begin(), script.end())), sequence);
    }
  }
  const std::size_t output_count = stream.require_count(MIN_OUTPUT_SIZE);
  outputs_.reserve(output_count);
  for (std::size_t i = 0; i < output_count; ++i) {
    const std::uint64_t amount = stream.require_uint64();
    // Amounts are held as int64, so any value above INT64_MAX is refused rather than wrapped.
    if (amount > static_cast<std::uint64_t>(INT64_MAX)) throw error::ValueError("Output amount out of range.");
    const auto script = stream.require_string(true);
    outputs_.emplace_back(static_cast<std::int64_t>(amount), OutputScript(Bytes(script.begin(), script.end())));
  }
  // Each input has a count of items, each item at least one byte. All items are appended to one
  // flat list in input order.
  if (extended) {
    for (std::size_t i = 0; i < input_count; ++i) {
      const std::size_t items = stream.require_count(1);
      for (std::size_t k = 0; k < items; ++k) {
        const auto item = stream.require_string(true);
        witnesses_.emplace_back(item.begin(), item.end());
      }
    }
  }
  locktime_ = stream.require_uint32();
  if (!stream.at_end()) throw error::ValueError("Transaction has trailing bytes.");
  // Items are adopted only once both vectors are complete.
  adopt_items();
  raw_ = std::move(stream).take();
  // This marks raw_ as holding witnesses, so raw_sans_segwit() knows to build a separate
  // serialisation.
  raw_has_witness_ = extended;
}

// The count and all outputs are serialised once and reused by serialize() and by every signature
// preimage, until a full reset().
const Bytes& Transaction::outputs_bytes() const {
  if (!outputs_bytes_) {
    BCDataStream stream;
    stream.write_compact_size(outputs_.size());
    for (const Output& output : outputs_) output.serialize_to(stream);
    outputs_bytes_ = std::move(stream).take();
  }
  return *outputs_bytes_;
}

// This writes the form without witnesses or flag byte, which both the hash and a rebuilt raw()
// use.
void Transaction::serialize(BCDataStream& stream) const {
  stream.write_uint32(version_);
  stream.write_compact_size(inputs_.size());
  for (const Input& input : inputs_) input.serialize_to(stream);
  stream.write(outputs_bytes());
  stream.write_uint32(locktime_);
}

// A rebuilt raw() never contains witnesses, hence the flag is cleared.
const Bytes& Transaction::raw() const {
  if (!raw_) {
    BCDataStream stream;
    serialize(stream);
    raw_ = std::move(stream).take();
    raw_has_witness_ = false;
  }
  return *raw_;
}

// Without witnesses in raw_, the two forms are the same bytes, so raw() is returned.
const Bytes& Transaction::raw_sans_segwit() const {
  if (!raw_has_witness_) return raw();
  if (!raw_sans_segwit_) {
    BCDataStream stream;
    serialize(stream);
    raw_sans_segwit_ = std::move(stream).take();
  }
  return *raw_sans_segwit_;
}

const Hash32& Transaction::hash() const { return ref_->hash(); }
const std::string& Transaction::id() const { return ref_->id(); }
std::shared_ptr<const TXRef> Transaction::ref() const { return ref_; }

// This is what size() counts beyond the items. For example, a size() of 226 with one input of 148
// and two outputs of 34 leaves a base of 10.
std::size_t Transaction::base_size() const {
  std::size_t items = 0;
  for (const Input& input : inputs_) items += input.size();
  for (const Output& output : outputs_) items += output.size();
  return size() - items;
}

// The estimate is stored in the public julian_day, so the estimator is asked only once, and only
// for a confirmed transaction.
std::optional<double> Transaction::get_julian_day(const JulianDayEstimator& headers) {
  if (!julian_day && is_confirmed()) julian_day = headers.estimated_julian_day(height);
  return julian_day;
}

// Handing out a mutable output counts as a change, so the caches are dropped at access time. An
// edit made through a kept reference after a later raw() call would not be seen.
Output& Transaction::output(std::size_t index) {
  if (index >= outputs_.size()) throw error::ValueError("Output index out of range.");
  reset();
  return outputs_[index];
}

Input& Transaction::input(std::size_t index) {
  if (index >= inputs_.size()) throw error::ValueError("Input index out of range.");
  reset(true);
  return inputs_[index];
}

// New inputs are numbered from the current size: with 2 inputs already present, they get positions
// 2, 3 and so on.
Transaction& Transaction::add_inputs(std::vector<Input> inputs) {
  inputs_.reserve(inputs_.size() + inputs.size());
  for (Input& input : inputs) {
    input.tx_ref_ = ref_;
    input.position_ = static_cast<std::uint32_t>(inputs_.size());
    inputs_.push_back(std::move(input));
  }
  reset(true);
  return *this;
}

Transaction& Transaction::add_outputs(std::vector<Output> outputs) {
  outputs_.reserve(outputs_.size() + outputs.size());
  for (Output& output : outputs) {
    output.tx_ref_ = ref_;
    output.position_ = static_cast<std::uint32_t>(outputs_.size());
    outputs_.push_back(std::move(output));
  }
  reset();
  return *this;
}

// Inputs whose spent output is unknown add nothing to the sum.
std::int64_t Transaction::input_sum() const {
  std::int64_t sum = 0;
  for (const Input& input : inputs_)
    if (input.txo_ref().txo()) sum = checked_add(sum, input.amount());
  return sum;
}

std::int64_t Transaction::output_sum() const {
  std::int64_t sum = 0;
  for (const Output& output : outputs_) sum = checked_add(sum, output.amount());
  return sum;
}

// An unresolved input contributes nothing here, so the fee counts only the amounts that are known.
std::int64_t Transaction::fee() const { return checked_sub(input_sum(), output_sum()); }

// For example, spending my 100 into 30 for another account and 69 of change to me gives -100 + 69
// = -31. An input or output considered here with its flag unset throws.
std::int64_t Transaction::net_account_balance() const {
  std::int64_t balance = 0;
  for (const Input& input : inputs_) {
    if (!input.txo_ref().txo()) continue;
    const auto mine = input.is_my_input();
    if (!mine)
      throw error::ValueError("Cannot access net_account_balance if inputs do not have is_my_input set properly.");
    if (*mine) balance = checked_sub(balance, input.amount());
  }
  for (const Output& output : outputs_) {
    if (!output.is_my_output)
      throw error::ValueError("Cannot access net_account_balance if outputs do not have is_my_output set properly.");
    if (*output.is_my_output) balance = checked_add(balance, output.amount());
  }
  return balance;
}

std::int64_t Transaction::get_base_fee(const FeeRates& rates) const {
  return checked_mul(static_cast<std::int64_t>(base_size()), rates.fee_per_byte);
}

// Each input counts its amount less the cost of its own bytes: 1000 at 148 bytes and a
// fee_per_byte of 1 gives 852. An unresolved input throws from amount().
std::int64_t Transaction::get_effective_input_sum(const FeeRates& rates) const {
  std::int64_t sum = 0;
  for (const Input& input : inputs_) sum = checked_add(sum, checked_sub(input.amount(), input.get_fee(rates)));
  return sum;
}

std::int64_t Transaction::get_total_output_sum(const FeeRates& rates) const {
  std::int64_t sum = 0;
  for (const Output& output : outputs_) sum = checked_add(sum, checked_add(output.amount(), output.get_fee(rates)));
  return sum;
}

// ---- signing ----

void Transaction::write_signature_preimage(std::size_t index, BCDataStream& out) const {
  // This writes the legacy all-inputs preimage. Every input appears, but only the signed one
  // carries a script, so signing one input leaves the preimages of the others unchanged.
  if (index >= inputs_.size()) throw error::ValueError("Input index out of range.");
  out.write_uint32(version_);
  out.write_compact_size(inputs_.size());
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    const Input& input = inputs_[i];
    out.write(input.txo_ref().tx_ref() ? input.txo_ref().tx_ref()->hash() : NULL_HASH32);
    out.write_uint32(input.txo_ref().position());
    // A script-hash input is signed over the redeem script kept in its "script" value. Any other
    // input is signed over the spent output's script.
    if (i == index) {
      const InputScript* script = input.script();
      if (script && script->is_script_hash()) {
        // A script-hash spend signs its redeem script.
        out.write_string(script->values().script("script").source());
      } else {
        const auto& txo = input.txo_ref().txo();
        if (!txo) throw error::ValueError("Cannot sign an input whose spent output is unknown.");
        out.write_string(txo->script().source());
      }
    } else {
      out.write_compact_size(0);
    }
    out.write_uint32(input.sequence());
  }
  out.write(outputs_bytes());
  out.write_uint32(locktime_);
  // The hash type is written as a 4-byte little-endian value.
  out.write_uint32(1);  // SIGHASH_ALL
}

Bytes Transaction::signature_hash_preimage(std::size_t index) const {
  BCDataStream out;
  write_signature_preimage(index, out);
  return std::move(out).take();
}

Hash32 Transaction::signature_hash(std::size_t index) const {
  return crypto::double_sha256(signature_hash_preimage(index));
}

namespace {

// This packs the first 8 bytes of the hash, big-endian. With a 32-bit size_t the earlier bytes
// shift out, and only bytes 4 to 7 remain.
struct HashKey {
  std::size_t operator()(const crypto::Hash160& h) const noexcept {
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
    return v;
  }
};

}  // namespace

// Keys are looked up by identifier(); with duplicate identifiers, emplace keeps the first. Every
// input must be signable, or the whole call throws.
void Transaction::sign(std::span<const crypto::PrivateKey> keys, std::span<const crypto::PrivateKey> extra_keys) {
  reset(true);
  std::unordered_map<crypto::Hash160, const crypto::PrivateKey*, HashKey> by_hash;
  for (const auto& key : keys) by_hash.emplace(key.identifier(), &key);
  BCDataStream preimage;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    Input& input = inputs_[i];
    const auto& txo = input.txo_ref().txo();
    if (!txo) throw error::ValueError("Cannot sign an input whose spent output is unknown.");
    if (!input.script_) throw error::ValueError("Cannot sign a coinbase input.");
    const OutputScript& spent = txo->script();
    if (!spent.is_pay_pubkey_hash() && !spent.is_pay_script_hash())
      throw error::ValueError("Don't know how to spend this output.");
    const crypto::PrivateKey* key = nullptr;
    // A spent script with a pubkey_hash value needs a key whose identifier equals those 20 bytes.
    // A value of another size finds no key.
    if (const ScriptValue* hash = spent.values().find("pubkey_hash")) {
      const Bytes& bytes = std::get<Bytes>(*hash);
      crypto::Hash160 wanted{};
      if (bytes.size() == wanted.size()) {
        std::copy(bytes.begin(), bytes.end(), wanted.begin());
        if (const auto found = by_hash.find(wanted); found != by_hash.end()) key = found->second;
      }
    } else if (!extra_keys.empty()) {
      key = &extra_keys.front();
    }
    if (!key) throw error::ValueError("Cannot find private key for signing output.");
    // The input must have been built with a signature placeholder, as spend() and
    // spend_time_lock() do.
    if (!input.script_->values().contains("signature")) throw error::ValueError("Don't know how to spend this output.");
    // One stream is reused, cleared before each input's preimage.
    preimage.reset();
    write_signature_preimage(i, preimage);
    Bytes signature = key->sign(preimage.bytes());
    signature.push_back(0x01);  // SIGHASH_ALL
    const auto& pubkey = key->public_key().pubkey_bytes();
    auto& values = input.script_->mutable_values();
    values.set("signature", std::move(signature));
    values.set("pubkey", Bytes(pubkey.begin(), pubkey.end()));
    input.script_->generate();
  }
  // The scripts were regenerated in place without Input::changed(), so the cached bytes and hash
  // are dropped here.
  reset(true);
}

// ---- filters ----

std::vector<const Input*> Transaction::my_inputs() const {
  // Only resolved inputs whose flag is exactly true are kept; unset flags are left out.
  std::vector<const Input*> out;
  for (const Input& input : inputs_)
    if (input.txo_ref().txo() && input.is_my_input() == true) out.push_back(&input);
  return out;
}

namespace {

// The pointers point into the outputs vector and are valid only until that vector changes.
template <typename Predicate>
std::vector<const Output*> select(const std::vector<Output>& outputs, Predicate predicate) {
  std::vector<const Output*> out;
  for (const Output& output : outputs)
    if (predicate(output)) out.push_back(&output);
  return out;
}

}  // namespace

std::vector<const Output*> Transaction::my_claim_outputs() const {
  // Comparing with true leaves out outputs whose is_my_output is unset.
  return select(outputs_, [](const Output& o) { return o.is_my_output == true && o.script().is_claim_name(); });
}

std::vector<const Output*> Transaction::my_update_outputs() const {
  return select(outputs_, [](const Output& o) { return o.is_my_output == true && o.script().is_update_claim(); });
}

std::vector<const Output*> Transaction::my_support_outputs() const {
  return select(outputs_, [](const Output& o) { return o.is_my_output == true && o.script().is_support_claim(); });
}

std::vector<const Output*> Transaction::other_support_outputs() const {
  // Comparing with != true includes outputs whose is_my_output is unset.
  return select(outputs_, [](const Output& o) { return o.is_my_output != true && o.script().is_support_claim(); });
}

std::vector<const Output*> Transaction::any_purchase_outputs() const {
  return select(outputs_, [](const Output& o) { return o.purchase != nullptr; });
}

// This lists my spent claim, support and update outputs that no update output in this transaction
// continues. Spending my claim together with an update of the same claim hash is not an abandon.
std::vector<std::shared_ptr<const Output>> Transaction::my_abandon_outputs() const {
  std::vector<std::shared_ptr<const Output>> out;
  const auto updates = my_update_outputs();
  for (const Input& input : inputs_) {
    const auto& spent = input.txo_ref().txo();
    if (!spent || spent->is_my_output != true || !spent->script().is_claim_involved()) continue;
    bool is_update = false;
    // A spent output for which is_claim() is false, or which has no claim hash, is never matched
    // to an update, so it is always listed.
    if (spent->is_claim()) {
      const auto spent_hash = spent->try_claim_hash();
      for (const Output* update : updates) {
        if (spent_hash && update->try_claim_hash() == spent_hash) {
          is_update = true;
          break;
        }
      }
    }
    if (!is_update) out.push_back(spent);
  }
  return out;
}

}  // namespace vorn::wallet
