/*
 * Tests how Transaction, Input and Output serialise, parse and behave. sample_tx and with_witness
 * build shared fixtures from the coin, key and funding_tx helpers. The tests cover round trips
 * through raw bytes, the witness form, rejection of malformed bytes and coinbase inputs. They also
 * check how ids are derived and invalidated, output classification and error messages, fee and
 * size arithmetic, overflow checks, balance and abandon filters, height states and signing. Ids
 * are checked against hashes recomputed here, so each expectation traces to the bytes rather than
 * to stored values.
 */
#include "wallet/transaction.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "utils/hex.h"
#include "wallet/amount.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using testing::coin;
using testing::funding_tx;
using testing::key;
using testing::pubkey_hash_of;

std::string hex(std::span<const std::uint8_t> bytes) { return utils::hex_encode(bytes); }
// Ids are shown with their bytes reversed, so this hashes nothing itself: it reverses a copy and
// hex-encodes it, leaving the caller's span untouched.
std::string reversed_hex(std::span<const std::uint8_t> bytes) {
  Bytes copy(bytes.begin(), bytes.end());
  std::reverse(copy.begin(), copy.end());
  return utils::hex_encode(copy);
}

// A transaction with two inputs (one spending a claim) and three outputs.
Transaction sample_tx() {
  const auto a = coin(5 * COIN, key(1), 1);
  std::vector<Output> claim_outputs;
  claim_outputs.push_back(
      Output::pay_claim_name_pubkey_hash(COIN, "old", testing::stream_claim("old"), pubkey_hash_of(key(2))));
  // The claim output spent by the second input comes from a separate funding transaction, so the
  // sample spends one plain coin and one claim.
  const Transaction claim_tx = funding_tx(std::move(claim_outputs), 2);
  Transaction tx;
  // A nonzero locktime lets the round trip prove that the trailing four bytes are read back, since
  // SerialiseAndParseBack expects 77.
  tx.set_locktime(77);
  std::vector<Input> inputs;
  inputs.push_back(Input::spend(*a));
  inputs.push_back(Input::spend(claim_tx.outputs()[0]));
  // Only this input gets a non-default sequence. ChangesDropCachedIds shows that 0xFFFFFFFF
  // restores the original id for input 0, so the round trip sees two different sequences.
  inputs.back().set_sequence(0xFFFFFFFE);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(3))));
  outputs.push_back(
      Output::pay_claim_name_pubkey_hash(2 * COIN, "new", testing::stream_claim("new"), pubkey_hash_of(key(4))));
  // A tiny amount paid to a 20-byte script hash of all 9s gives a third output template next to
  // pubkey-hash and claim outputs.
  outputs.push_back(Output::pay_script_hash(3, Bytes(20, 9)));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  return tx;
}

TEST(TransactionCodec, SerialiseAndParseBack) {
  const Transaction tx = sample_tx();
  const Transaction parsed(tx.raw());
  EXPECT_EQ(parsed.raw(), tx.raw());
  EXPECT_EQ(parsed.id(), tx.id());
  // The id is the byte-reversed hex of double SHA-256 over the serialised bytes, so parsing must
  // reproduce those bytes exactly.
  EXPECT_EQ(parsed.id(), reversed_hex(crypto::double_sha256(tx.raw())));
  EXPECT_EQ(parsed.version(), 1u);
  EXPECT_EQ(parsed.locktime(), 77u);
  ASSERT_EQ(parsed.inputs().size(), 2u);
  ASSERT_EQ(parsed.outputs().size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parsed.inputs()[i].txo_ref().id(), tx.inputs()[i].txo_ref().id());
    EXPECT_EQ(parsed.inputs()[i].sequence(), tx.inputs()[i].sequence());
    EXPECT_EQ(parsed.inputs()[i].script()->source(), tx.inputs()[i].script()->source());
    // Parsing assigns each input its index in the list as its position.
    EXPECT_EQ(parsed.inputs()[i].position(), i);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed.outputs()[i].amount(), tx.outputs()[i].amount());
    EXPECT_EQ(parsed.outputs()[i].script().source(), tx.outputs()[i].script().source());
    // An output id is the transaction id, a colon and the output index, for example "<id>:2" for
    // the third output.
    EXPECT_EQ(parsed.outputs()[i].id(), tx.id() + ":" + std::to_string(i));
  }
  EXPECT_EQ(parsed.outputs()[1].claim_name(), "new");
  schema::Claim decoded = parsed.outputs()[1].claim();
  EXPECT_EQ(decoded.stream().title(), "new");
  // Version, the two one-byte counts and locktime.
  EXPECT_EQ(tx.base_size(), 10u);
}

// The witness form of a transaction: marker 00, flag 01, and one witness stack per input.
Bytes with_witness(const Transaction& tx, const std::vector<std::vector<Bytes>>& stacks) {
  // Marker 0 and flag 1 go right after the version. Inputs and outputs are written exactly as in
  // the plain form, so stripping the extras gives the plain bytes back.
  BCDataStream out;
  out.write_uint32(tx.version());
  out.write_uint8(0);
  out.write_uint8(1);
  out.write_compact_size(tx.inputs().size());
  for (const Input& input : tx.inputs()) input.serialize_to(out);
  out.write_compact_size(tx.outputs().size());
  for (const Output& output : tx.outputs()) output.serialize_to(out);
  // Stacks follow all outputs, one per input in input order; the caller must pass as many stacks
  // as the transaction has inputs.
  for (const auto& stack : stacks) {
    out.write_compact_size(stack.size());
    for (const Bytes& item : stack) out.write_string(item);
  }
  out.write_uint32(tx.locktime());
  return std::move(out).take();
}

TEST(TransactionCodec, WitnessFormKeepsItsBytesButNotItsId) {
  const Transaction plain = sample_tx();
  // Two stacks for two inputs: the first holds a 72-byte and a 33-byte item and the second is
  // empty.
  const Bytes extended = with_witness(plain, {{Bytes(72, 1), Bytes(33, 2)}, {}});
  Transaction parsed(extended);
  EXPECT_EQ(parsed.raw(), extended);
  EXPECT_EQ(parsed.size(), extended.size());
  EXPECT_EQ(parsed.is_segwit_flag(), 1);
  // The second stack is empty, so the expected list holds only the two items of the first stack.
  EXPECT_EQ(parsed.witnesses(), (std::vector<Bytes>{Bytes(72, 1), Bytes(33, 2)}));
  // The id is computed over the bytes without marker, flag and witness data, which is why it
  // equals the plain transaction's id below.
  EXPECT_EQ(parsed.raw_sans_segwit(), plain.raw());
  EXPECT_EQ(parsed.id(), plain.id());
  // Any change re-serialises, and never in the witness form.
  parsed.set_locktime(78);
  EXPECT_EQ(parsed.raw_sans_segwit(), parsed.raw());
  // Locktime is fixed width, so rewriting it without witness data gives exactly the plain size.
  EXPECT_EQ(parsed.raw().size(), plain.raw().size());
  EXPECT_NE(parsed.id(), plain.id());
}

TEST(TransactionCodec, MalformedBytesAreRejected) {
  const Bytes raw = sample_tx().raw();
  // Every truncation.
  for (std::size_t size = 0; size < raw.size(); ++size)
    EXPECT_THROW(Transaction(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size))), error::ValueError)
        << size;
  // A trailing byte.
  Bytes trailing = raw;
  trailing.push_back(0);
  EXPECT_THROW(Transaction{trailing}, error::ValueError);

  const auto parse_hex = [](const std::string& text) { return Transaction(utils::hex_decode(text)); };
  // Counts that cannot fit in what remains fail before anything is reserved.
  EXPECT_THROW(parse_hex("01000000"
                         "ffffffffffffffffff"
                         "00000000"),
               error::ValueError);
  // 0001 is the witness marker and flag, followed by a four-byte compact-size input count far
  // larger than the four remaining bytes.
  EXPECT_THROW(parse_hex("01000000"
                         "0001"
                         "feffffff00"
                         "00000000"),
               error::ValueError);
  // After a zero byte comes an eight-byte compact-size count that again far exceeds what follows.
  EXPECT_THROW(parse_hex("01000000"
                         "00"
                         "ffffffffffffffff7f"
                         "00000000"),
               error::ValueError);
  // A script length in a longer form than it needs.
  const std::string input = std::string(64, 'a') + "00000000";
  // fd0000 spells a zero script length in the three-byte compact-size form; the case below shows
  // the one-byte 00 form is accepted, so only the non-minimal encoding is at fault.
  EXPECT_THROW(parse_hex("01000000"
                         "01" +
                         input +
                         "fd0000"
                         "ffffffff"
                         "00"
                         "00000000"),
               error::ValueError);
  // This valid frame, with one input, an empty script and no outputs, is the base the next two
  // cases change. First it gets one output with an amount whose top byte sets the int64 sign bit.
  // Then a script length of 5 is followed by only two bytes.
  EXPECT_NO_THROW(
      parse_hex("01000000"
                "01" +
                input +
                "00"
                "ffffffff"
                "00"
                "00000000"));
  // An amount beyond the int64 range.
  EXPECT_THROW(parse_hex("01000000"
                         "01" +
                         input +
                         "00"
                         "ffffffff"
                         "01"
                         "0000000000000080"
                         "00"
                         "00000000"),
               error::ValueError);
  // A script that claims more bytes than remain.
  EXPECT_THROW(parse_hex("01000000"
                         "01" +
                         input +
                         "05"
                         "0102"
                         "ffffffff"
                         "00"
                         "00000000"),
               error::ValueError);
}

TEST(TransactionCodec, CoinbaseInputsKeepTheirBytes) {
  // A coinbase input: a 32-byte all-zero hash, index ffffffff, a three-byte script and a final
  // sequence.
  const std::string null_input = std::string(64, '0') +
                                 "ffffffff"
                                 "03"
                                 "abcdef"
                                 "ffffffff";
  const Transaction tx(
      utils::hex_decode("01000000"
                        "01" +
                        null_input +
                        "00"
                        "00000000"));
  ASSERT_EQ(tx.inputs().size(), 1u);
  EXPECT_TRUE(tx.inputs()[0].is_coinbase());
  // Coinbase script bytes are not parsed as an InputScript; they are kept raw, so re-serialising
  // reproduces them unchanged.
  EXPECT_EQ(tx.inputs()[0].script(), nullptr);
  EXPECT_EQ(hex(tx.inputs()[0].coinbase_bytes()), "abcdef");
  EXPECT_EQ(Transaction(tx.raw()).raw(), tx.raw());
}

TEST(TransactionIds, ClaimIdsUseTheBigEndianPositionAndOutpointsTheLittleEndianOne) {
  Transaction tx = sample_tx();
  // The claim is at output 1.
  Bytes preimage(tx.hash().begin(), tx.hash().end());
  // The output index is appended as four big-endian bytes, 00 00 00 01 for index 1. The outpoint
  // below stores the same index little-endian as 01 00 00 00.
  for (std::uint8_t b : {0, 0, 0, 1}) preimage.push_back(b);
  EXPECT_EQ(tx.outputs()[1].claim_id(), reversed_hex(crypto::hash160(preimage)));
  const schema::Outpoint outpoint = tx.outputs()[1].ref().hash();
  EXPECT_EQ(hex(std::span(outpoint).last(4)), "01000000");
  EXPECT_EQ(tx.outputs()[1].permanent_url(), "vorn://new#" + tx.outputs()[1].claim_id());

  std::vector<Output> at_zero;
  at_zero.push_back(Output::pay_claim_name_pubkey_hash(1, "x", testing::stream_claim("x"), Bytes(20, 1)));
  const Transaction first = funding_tx(std::move(at_zero), 9);
  Bytes preimage0(first.hash().begin(), first.hash().end());
  // At index 0 the four index bytes are all zero, so padding the 32-byte hash to 36 with zeros
  // builds the same preimage.
  preimage0.resize(36, 0);
  EXPECT_EQ(first.outputs()[0].claim_id(), reversed_hex(crypto::hash160(preimage0)));
}

TEST(TransactionIds, UpdatesAndSupportsCarryTheClaimIdReversed) {
  const std::string claim_id = "beef000000000000000000000000000000000102";
  const Output update =
      Output::pay_update_claim_pubkey_hash(1, "name", claim_id, testing::stream_claim("t"), Bytes(20, 1));
  const Output support = Output::pay_support_pubkey_hash(1, "name", claim_id, Bytes(20, 1));
  schema::Support payload;
  payload.set_comment("nice");
  const Output support_data = Output::pay_support_data_pubkey_hash(1, "name", claim_id, payload, Bytes(20, 1));
  for (const Output* output : {&update, &support, &support_data}) {
    // Every script stores the claim id's bytes in reverse order, while claim_id() reverses them
    // back to the hex given.
    EXPECT_EQ(hex(output->script().values().bytes("claim_id")), reversed_hex(utils::hex_decode(claim_id)));
    EXPECT_EQ(output->claim_id(), claim_id);
  }
  // Rebuilding the output from its script bytes alone still recovers the support comment, so the
  // payload travels in the script.
  EXPECT_EQ(Output(support_data.amount(), OutputScript(support_data.script().source())).support().comment(), "nice");
  // The claim id must be hex; text that does not decode is rejected when the output is built.
  EXPECT_THROW(Output::pay_support_pubkey_hash(1, "n", "not hex", Bytes(20, 1)), error::ValueError);
}

TEST(TransactionIds, ReferencesOutliveTheirTransaction) {
  std::shared_ptr<const Output> kept;
  std::string id;
  {
    Transaction tx = sample_tx();
    id = tx.id();
    Transaction moved = std::move(tx);
    // Moving a transaction re-points each output's tx_ref at the new object.
    EXPECT_EQ(moved.outputs()[0].tx_ref()->transaction(), &moved);
    // A copy of the output is kept past the end of the block, when both transactions are
    // destroyed.
    kept = std::make_shared<const Output>(moved.outputs()[0]);
    const Transaction copy = moved;
    EXPECT_EQ(copy.id(), id);
    // A copied transaction gets its own tx_ref objects, not shared ones with the source.
    EXPECT_NE(copy.outputs()[0].tx_ref(), moved.outputs()[0].tx_ref());
  }
  EXPECT_EQ(kept->id(), id + ":0");
  // Once its transaction is gone, the kept output still knows its id, but its reference reports no
  // transaction.
  EXPECT_EQ(kept->tx_ref()->transaction(), nullptr);
  // from_id round-trips a full id; the short "abc" is rejected.
  EXPECT_EQ(TXRefImmutable::from_id(id)->id(), id);
  EXPECT_THROW(TXRefImmutable::from_id("abc"), error::ValueError);
}

TEST(TransactionIds, ChangesDropCachedIds) {
  Transaction tx = sample_tx();
  const std::string before = tx.id();
  const Bytes raw = tx.raw();
  // References held across reads of the id: each change still reaches the transaction.
  Output& output = tx.output(0);
  Input& input = tx.input(0);
  output.set_amount(COIN + 1);
  EXPECT_NE(tx.id(), before);
  EXPECT_NE(tx.raw(), raw);
  // Restoring the amount restores the id, so ids are recomputed from current content rather than
  // versioned.
  output.set_amount(COIN);
  EXPECT_EQ(tx.id(), before);
  input.set_sequence(5);
  EXPECT_NE(tx.id(), before);
  // 0xFFFFFFFF is input 0's original sequence, since the id returns to its first value.
  input.set_sequence(0xFFFFFFFF);
  EXPECT_EQ(tx.id(), before);
  std::vector<Output> more;
  more.push_back(Output::pay_pubkey_hash(5, Bytes(20, 5)));
  tx.add_outputs(std::move(more));
  EXPECT_NE(tx.id(), before);
  // Appended outputs continue the numbering, so the fourth output gets position 3.
  EXPECT_EQ(tx.outputs()[3].position(), 3u);
}

TEST(TransactionOutputs, NonStandardOutputsClassifyAsOtherWithoutThrowing) {
  // A stranger's odd outputs next to one that pays us.
  const std::string input = std::string(64, 'a') +
                            "00000000"
                            "00"
                            "ffffffff";
  // Amount 1 in little-endian, a script length of 0x19 (25 bytes), then the standard
  // pay-to-pubkey-hash template around key(1)'s 20-byte hash.
  const std::string pay_us =
      "0100000000000000"
      "19"
      "76a914" +
      hex(pubkey_hash_of(key(1))) + "88ac";
  // Each entry is an eight-byte little-endian amount, a one-byte script length and the script
  // itself.
  const std::string odd[] = {
      "0200000000000000"
      "02"
      "0203",  // push past the end
      "0300000000000000"
      "03"
      "b50161",  // a cut-off claim
      "0400000000000000"
      "01"
      "ff",  // unknown opcode
      "0500000000000000"
      "00",  // empty
      "0600000000000000"
      "16"
      "76a9110102030405060708090a0b0c0d0e0f101188ac"};  // 17-byte hash
  std::string outputs;
  for (const auto& o : odd) outputs += o;
  // The output count is 6: the five odd outputs, then pay_us at index 5.
  Transaction tx(
      utils::hex_decode("01000000"
                        "01" +
                        input + "06" + outputs + pay_us + "00000000"));
  for (std::size_t i = 0; i < 5; ++i) {
    const Output& out = tx.outputs()[i];
    EXPECT_EQ(out.txo_type(), TxoType::other) << i;
    EXPECT_FALSE(out.has_address()) << i;
    EXPECT_EQ(out.get_address(testing::network()), std::nullopt) << i;
    EXPECT_FALSE(out.is_claim()) << i;
    EXPECT_FALSE(out.is_support()) << i;
    EXPECT_FALSE(out.is_purchase_data()) << i;
    EXPECT_EQ(out.can_decode_claim(), nullptr) << i;
  }
  // An empty script is named "no_script" rather than failing to parse.
  EXPECT_EQ(tx.outputs()[3].script().template_name(), "no_script");
  // The odd outputs before it do not stop the last output from resolving to key(1)'s address.
  EXPECT_EQ(tx.outputs()[5].get_address(testing::network()), key(1).address());
  EXPECT_TRUE(tx.my_abandon_outputs().empty());
  EXPECT_TRUE(tx.other_support_outputs().empty());
}

TEST(TransactionOutputs, AccessorsOfTheWrongKindFailWithTheirMessages) {
  const auto payment = coin(COIN, key(1));
  const Output support = Output::pay_support_pubkey_hash(1, "n", std::string(40, 'a'), Bytes(20, 1));
  // Returns the ValueError text, or "no error" when nothing throws, so a missing throw shows up as
  // a mismatched string.
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const error::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  Output mutable_payment = *payment;
  Output mutable_support = support;
  EXPECT_EQ(message([&] { payment->claim_hash(); }), "No claim_id associated.");
  EXPECT_EQ(message([&] { payment->claim_name(); }), "No claim_name associated.");
  EXPECT_EQ(message([&] { payment->permanent_url(); }), "No claim associated.");
  EXPECT_EQ(message([&] { mutable_support.claim(); }), "Only claim name and claim update have the claim payload.");
  EXPECT_EQ(message([&] { mutable_payment.support(); }), "Only supports with data can be represented as Supports.");
  EXPECT_EQ(message([&] { payment->purchase_data(); }), "Output does not have purchase data.");
  // Input::spend does not accept a pay_script_hash output.
  EXPECT_EQ(message([&] { Input::spend(Output::pay_script_hash(1, Bytes(20, 1))); }),
            "Attempting to spend unsupported output.");
  // This input's reference is built from a hash only, with no resolved output, so there is no
  // amount to read.
  const Input unresolved(TXORef(TXRefImmutable::from_hash(Hash32{1}), 0), InputScript());
  EXPECT_EQ(message([&] { unresolved.amount(); }), "Cannot resolve output to get amount.");
}

TEST(TransactionOutputs, TypeCodes) {
  schema::Claim channel;
  channel.channel().set_title("c");
  schema::Claim repost;
  repost.repost().reference().set_claim_id(std::string(40, 'a'));
  schema::Claim collection;
  collection.collection().set_title("l");
  schema::Purchase purchase;
  purchase.set_claim_id(std::string(40, 'b'));
  const Bytes to(20, 1);
  Output paid = Output::pay_pubkey_hash(5, to);
  // The purchase link lives outside the script. A plain payment becomes TxoType::purchase only
  // through it, and the purchase-data output alone still classifies as other.
  paid.purchase = std::make_shared<const Output>(Output::add_purchase_data(purchase));

  const std::pair<Output, TxoType> cases[] = {
      {Output::pay_claim_name_pubkey_hash(1, "s", testing::stream_claim("s"), to), TxoType::stream},
      {Output::pay_claim_name_pubkey_hash(1, "@c", channel, to), TxoType::channel},
      {Output::pay_claim_name_pubkey_hash(1, "r", repost, to), TxoType::repost},
      {Output::pay_update_claim_pubkey_hash(1, "l", std::string(40, 'c'), collection, to), TxoType::collection},
      {Output(1, OutputScript::pay_claim_name_pubkey_hash(Bytes{'x'}, Bytes{0x07, 0x07}, to)), TxoType::stream},
      {Output::pay_support_pubkey_hash(1, "s", std::string(40, 'd'), to), TxoType::support},
      {paid, TxoType::purchase},
      {Output::add_purchase_data(purchase), TxoType::other},
      {Output::pay_pubkey_hash(1, to), TxoType::other},
  };
  // Each case is re-parsed from its script bytes. A claim whose payload is the two bytes 07 07
  // still counts as a stream, so an unreadable payload falls back to stream.
  for (const auto& [output, type] : cases) {
    // Parsed from bytes, as the wallet database sees them.
    Output parsed(output.amount(), OutputScript(output.script().source()));
    // purchase is not part of the script, so it must be copied onto the parsed output by hand.
    parsed.purchase = output.purchase;
    EXPECT_EQ(parsed.txo_type(), type) << hex(output.script().source());
  }
  const Output data = Output::add_purchase_data(purchase);
  EXPECT_TRUE(data.is_purchase_data());
  // A purchase-data output carries no value.
  EXPECT_EQ(data.amount(), 0);
  EXPECT_EQ(data.purchase_data().claim_id(), std::string(40, 'b'));
  EXPECT_EQ(paid.purchased_claim_id(), std::string(40, 'b'));
}

TEST(TransactionOutputs, PriceOfAStream) {
  schema::Claim priced = testing::stream_claim("p");
  priced.stream().fee().set_dewies(1500);
  Output output = Output::pay_claim_name_pubkey_hash(1, "p", priced, Bytes(20, 1));
  EXPECT_TRUE(output.has_price());
  // A stream fee of 1500 dewies becomes the output's price; a stream without a fee has no price at
  // all.
  EXPECT_EQ(output.price()->dewies(), 1500u);
  Output free = Output::pay_claim_name_pubkey_hash(1, "f", testing::stream_claim("f"), Bytes(20, 1));
  EXPECT_FALSE(free.has_price());
  EXPECT_EQ(free.price(), std::nullopt);
}

TEST(TransactionFees, SizesAndFees) {
  const FeeRates rates;  // 50 a byte, no name fee
  const auto spent = coin(2 * COIN, key(1));
  const Input input = Input::spend(*spent);
  // 148 bytes at 50 a byte gives 7400.
  EXPECT_EQ(input.size(), 148u);
  EXPECT_EQ(input.get_fee(rates), 7400);
  const Output payment = Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(2)));
  // 34 bytes at 50 gives 1700.
  EXPECT_EQ(payment.size(), 34u);
  EXPECT_EQ(payment.get_fee(rates), 1700);
  // A 32-byte hash in place of the 20-byte one adds 12 bytes: 34 + 12 = 46.
  EXPECT_EQ(Output::pay_pubkey_hash(COIN, NULL_HASH32).size(), 46u);

  const auto estimator = spent->get_estimator(rates);
  EXPECT_EQ(estimator.fee, 7400);
  // The effective amount is the coin's value less the fee to spend it: 2 COIN - 7400.
  EXPECT_EQ(estimator.effective_amount, 2 * COIN - 7400);

  // A new claim pays at least its name fee; updates and supports never do.
  const FeeRates name_fees{50, 100000};
  const Output claim = Output::pay_claim_name_pubkey_hash(1, "abcd", testing::stream_claim("t"), Bytes(20, 1));
  // "abcd" has four characters, and 4 × 100000 = 400000 is what the claim pays under these rates.
  EXPECT_EQ(claim.get_fee(name_fees), 400000);
  // With no name fee a claim pays only by size.
  EXPECT_EQ(claim.get_fee(rates), static_cast<std::int64_t>(claim.size()) * 50);
  const Output update =
      Output::pay_update_claim_pubkey_hash(1, "abcd", std::string(40, 'a'), testing::stream_claim("t"), Bytes(20, 1));
  EXPECT_EQ(update.get_fee(name_fees), static_cast<std::int64_t>(update.size()) * 50);

  Transaction tx;
  std::vector<Input> inputs{input};
  std::vector<Output> outputs{payment};
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  // The base fee covers the 10 bytes of version, counts and locktime: 10 × 50 = 500.
  EXPECT_EQ(tx.get_base_fee(rates), 500);
  EXPECT_EQ(tx.get_effective_input_sum(rates), 2 * COIN - 7400);
  EXPECT_EQ(tx.get_total_output_sum(rates), COIN + 1700);
  // fee() is the input sum minus the output sum, 2 COIN - COIN, with no rates involved.
  EXPECT_EQ(tx.fee(), COIN);
}

TEST(TransactionSums, OverflowIsAnError) {
  Transaction tx;
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(INT64_MAX, Bytes(20, 1)));
  outputs.push_back(Output::pay_pubkey_hash(1, Bytes(20, 1)));
  tx.add_outputs(std::move(outputs));
  // INT64_MAX + 1 cannot be summed, so both sums throw instead of wrapping.
  EXPECT_THROW(tx.output_sum(), error::ValueError);
  EXPECT_THROW(tx.get_total_output_sum(FeeRates{}), error::ValueError);
  // A byte rate of INT64_MAX times any nonzero size overflows the fee.
  EXPECT_THROW((void)Output::pay_pubkey_hash(1, Bytes(20, 1)).get_fee(FeeRates{INT64_MAX, 0}), error::ValueError);
  // A negative amount is rejected both when an output is built and when it is set later.
  EXPECT_THROW(Output::pay_pubkey_hash(-1, Bytes(20, 1)), error::ValueError);
  EXPECT_THROW(tx.output(0).set_amount(-5), error::ValueError);
}

TEST(TransactionBalance, NetAccountBalanceNeedsEveryFlag) {
  auto mine = std::make_shared<Output>(*coin(3 * COIN, key(1), 1));
  mine->is_my_output = true;
  auto theirs = std::make_shared<Output>(*coin(2 * COIN, key(2), 2));
  theirs->is_my_output = false;
  Transaction tx;
  std::vector<Input> inputs{Input::spend(*mine), Input::spend(*theirs)};
  inputs[0].set_txo(mine);
  inputs[1].set_txo(theirs);
  std::vector<Output> outputs{Output::pay_pubkey_hash(COIN, Bytes(20, 1)),
                              Output::pay_pubkey_hash(2 * COIN, Bytes(20, 2))};
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  // Both inputs have their flag set, but neither output has one yet.
  EXPECT_THROW(tx.net_account_balance(), error::ValueError);  // output flags unset
  tx.output(0).is_my_output = true;
  tx.output(1).is_my_output = false;
  // Inputs of ours total 3 COIN and outputs of ours total COIN, so the net is COIN - 3 COIN = -2
  // COIN.
  EXPECT_EQ(tx.net_account_balance(), -2 * COIN);
  EXPECT_EQ(tx.my_inputs().size(), 1u);

  auto unknown = std::make_shared<Output>(*mine);
  // An input whose resolved output has no flag at all fails, even though every output is flagged.
  unknown->is_my_output.reset();
  tx.input(0).set_txo(unknown);
  try {
    tx.net_account_balance();
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot access net_account_balance if inputs do not have is_my_input set properly.");
  }
}

TEST(TransactionFilters, AbandonsAreSpentClaimsNotCarriedOnAndEverySupport) {
  std::vector<Output> made;
  made.push_back(Output::pay_claim_name_pubkey_hash(1, "kept", testing::stream_claim("k"), Bytes(20, 1)));
  made.push_back(Output::pay_claim_name_pubkey_hash(1, "dropped", testing::stream_claim("d"), Bytes(20, 1)));
  made.push_back(Output::pay_support_pubkey_hash(1, "s", std::string(40, 'e'), Bytes(20, 1)));
  made.push_back(Output::pay_claim_name_pubkey_hash(1, "other", testing::stream_claim("o"), Bytes(20, 1)));
  const Transaction claims = funding_tx(std::move(made), 3);
  std::vector<std::shared_ptr<Output>> spent;
  for (const Output& output : claims.outputs()) {
    spent.push_back(std::make_shared<Output>(output));
    spent.back()->is_my_output = true;
  }
  // Outputs 0 to 2 are ours; output 3, a claim named "other", is not.
  spent[3]->is_my_output = false;  // not ours: never an abandon of ours

  Transaction tx;
  std::vector<Input> inputs;
  for (const auto& txo : spent) {
    inputs.push_back(Input::spend(*txo));
    inputs.back().set_txo(txo);
  }
  std::vector<Output> outputs;
  outputs.push_back(
      Output::pay_update_claim_pubkey_hash(1, "kept", spent[0]->claim_id(), testing::stream_claim("k2"), Bytes(20, 1)));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  tx.output(0).is_my_output = true;

  // "kept" is carried on by the update, "dropped" is not, and the support counts however it was
  // spent. "other" is not ours, which leaves two.
  const auto abandoned = tx.my_abandon_outputs();
  ASSERT_EQ(abandoned.size(), 2u);
  EXPECT_EQ(abandoned[0]->claim_name(), "dropped");
  EXPECT_TRUE(abandoned[1]->is_support());
  EXPECT_EQ(tx.my_update_outputs().size(), 1u);
  // The transaction's only output updates an existing claim, so it makes no new claim.
  EXPECT_TRUE(tx.my_claim_outputs().empty());

  // The same update, not ours: the claim counts as abandoned.
  tx.output(0).is_my_output = false;
  // Once the update is not ours, "kept" is no longer carried on by us and joins the abandons.
  EXPECT_EQ(tx.my_abandon_outputs().size(), 3u);
}

TEST(TransactionState, HeightsAndJulianDays) {
  struct Case {
    int height;
    bool broadcast, mempool, confirmed;
  };
  // Height -2 means not broadcast; -1 and 0 mean in the mempool; any positive height means
  // confirmed.
  for (const Case& c : {Case{-2, false, false, false}, Case{-1, true, true, false}, Case{0, true, true, false},
                        Case{5, true, false, true}}) {
    Transaction tx;
    tx.height = c.height;
    EXPECT_EQ(tx.is_broadcast(), c.broadcast) << c.height;
    EXPECT_EQ(tx.is_mempool(), c.mempool) << c.height;
    EXPECT_EQ(tx.is_confirmed(), c.confirmed) << c.height;
  }
  testing::FakeLedger headers;
  Transaction tx;
  // A default transaction has no height, so no day can be looked up.
  EXPECT_EQ(tx.get_julian_day(headers), std::nullopt);
  tx.height = 5760;
  EXPECT_EQ(tx.get_julian_day(headers), 2459010.5);
  tx.height = 99999;
  EXPECT_EQ(tx.get_julian_day(headers), 2459010.5);  // kept once known
}

TEST(TransactionSigning, SignsEveryInputWithTheKeyOfItsAddress) {
  const auto a = coin(COIN, key(1), 1);
  const auto b = coin(COIN, key(2), 2);
  Transaction tx;
  std::vector<Input> inputs{Input::spend(*a), Input::spend(*b)};
  std::vector<Output> outputs{Output::pay_pubkey_hash(COIN, Bytes(20, 3))};
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  const std::string unsigned_id = tx.id();
  // Captured before signing, so it can be compared with the hash after signing below.
  const Hash32 sighash0 = tx.signature_hash(0);

  const crypto::PrivateKey only_one[] = {key(1)};
  // The second input pays key(2), which is missing, so signing fails as a whole.
  EXPECT_THROW(tx.sign(only_one), error::ValueError);

  // Keys are matched by address, so their order does not matter and the unused key(9) is ignored.
  const crypto::PrivateKey keys[] = {key(2), key(1), key(9)};
  tx.sign(keys);
  EXPECT_NE(tx.id(), unsigned_id);
  // Signatures do not enter the signature hash: the other inputs' scripts are empty.
  EXPECT_EQ(tx.signature_hash(0), sighash0);
  for (std::size_t i = 0; i < 2; ++i) {
    const InputScript& script = *tx.inputs()[i].script();
    EXPECT_EQ(script.template_name(), "pubkey_hash");
    const auto& pubkey = (i == 0 ? key(1) : key(2)).public_key().pubkey_bytes();
    EXPECT_EQ(script.values().bytes("pubkey"), Bytes(pubkey.begin(), pubkey.end()));
    // The trailing 0x01 is the hash-type byte appended to each signature.
    EXPECT_EQ(script.values().bytes("signature").back(), 0x01);
  }
  // Parsing the signed bytes back reproduces the same id.
  EXPECT_EQ(Transaction(tx.raw()).id(), tx.id());

  Transaction odd;
  std::vector<Input> odd_inputs{Input::spend(*a)};
  // set_txo swaps the resolved output for a purchase-data output, which has no known way to be
  // spent.
  odd_inputs[0].set_txo(std::make_shared<const Output>(Output::add_purchase_data(schema::Purchase())));
  odd.add_inputs(std::move(odd_inputs));
  try {
    odd.sign(keys);
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "Don't know how to spend this output.");
  }
}

}  // namespace
}  // namespace vorn::wallet
