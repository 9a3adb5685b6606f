// Independent oracles: python3-bitcoinlib parses the transactions we serialise and computes
// their ids and signature hashes; python3-ecdsa verifies the signatures we make.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>

#include "crypto/python_oracle.h"
#include "schema/support.h"
#include "support/process.h"
#include "utils/async_support.h"
#include "utils/hex.h"
#include "wallet/tx_builder.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using testing::coin;
using testing::key;
using testing::pubkey_hash_of;
using utils::hex_encode;

// Splits a line on runs of whitespace, so an answer line from the Python scripts becomes its
// separate fields.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Splits text into lines and drops empty ones, so a trailing newline or a blank line in the script
// output adds no answer to the count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Runs the script with python -c and passes it input, which every script here reads line by line
// from sys.stdin. A non-zero status is only a non-fatal expectation, so the output still comes
// back and the caller's answer-count assertion stops the test.
std::string python(const std::string& script, const std::string& input) {
  const auto result = test::run_process({crypto::testing::kPython, "-c", script}, input);
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// The script input i signs: the redeem script of a script-hash spend, else the spent script.
Bytes signed_script(const Input& input) {
  // A script-hash spend's output holds only a hash, so the script its signature covers is the
  // redeem script carried in the input's own parsed "script" value.
  if (input.script()->is_script_hash()) return input.script()->values().script("script").source();
  return input.txo_ref().txo()->script().source();
}

class Oracle : public ::testing::Test {
 protected:
  // Drives an awaitable to completion on context_, so the asynchronous wallet builders can be
  // called from plain test code.
  template <typename T>
  T run(utils::Awaitable<T> task) {
    return test::run(context_, std::move(task));
  }
  std::vector<AccountBase*> funding() { return {&account_}; }
  // Adds a coin of the given amount for key(seed) to the fake ledger together with that key, so
  // the next builder call can find it and sign for it.
  void give(std::int64_t amount, std::uint8_t seed) { ledger_.add_coin(coin(amount, key(seed), seed), key(seed)); }

  // Payments, claims, updates, supports, purchases, several inputs and outputs, a time lock.
  std::vector<std::pair<std::string, Transaction>> signed_transactions() {
    // Index order matters below: payment 0, claim 1, update 2, support 3, purchase 4, then the
    // hand-built and time-lock transactions.
    std::vector<std::pair<std::string, Transaction>> out;
    give(2 * COIN, 1);
    out.emplace_back("payment", run(pay(COIN, key(7).address(), funding(), &account_)));

    const auto channel = testing::channel_output(key(50), "@chan", 40);
    give(3 * COIN, 2);
    Transaction claim =
        run(claim_create("cat", testing::stream_claim("a cat"), COIN, key(8).address(), funding(), &account_, channel));
    // The channel signature is written into the claim output before the inputs are signed, because
    // a SIGHASH_ALL signature hash covers the outputs and would change if the output changed
    // afterwards.
    claim.output(0).sign(*channel);
    run(sign(claim, funding()));
    out.emplace_back("claim", claim);

    // The update spends the claim output: its signature hash covers the whole claim script.
    ledger_.keys.emplace(key(8).address(), key(8));
    // key(8) was registered in the ledger just above because the claim output that the update
    // spends pays to its address.
    give(3 * COIN, 3);
    // previous is output 0 of the claim transaction; the update, the support and the purchase all
    // refer to its claim id.
    auto previous = std::make_shared<const Output>(out.back().second.outputs()[0]);
    Transaction update = run(claim_update(previous, testing::stream_claim("a cat, again"), COIN, key(8).address(),
                                          funding(), &account_, channel));
    update.output(0).sign(*channel);
    run(sign(update, funding()));
    out.emplace_back("update", update);

    give(3 * COIN, 4);
    Transaction supported =
        run(support("cat", previous->claim_id(), COIN, key(8).address(), funding(), &account_, channel, "nice"));
    supported.output(0).sign(*channel);
    run(sign(supported, funding()));
    out.emplace_back("support", supported);

    give(3 * COIN, 5);
    out.emplace_back("purchase", run(purchase(previous->claim_id(), COIN, key(9).address(), funding(), &account_)));

    // Several inputs of several keys, one of them a support output, and several outputs.
    Transaction many;
    // The three coins use keys 11 to 13; out[3] is the support transaction, whose output 0 pays to
    // key(8).
    std::vector<Input> inputs;
    for (std::uint8_t seed : {11, 12, 13}) inputs.push_back(Input::spend(*coin(seed * COIN, key(seed), seed)));
    inputs.push_back(Input::spend(out[3].second.outputs()[0]));
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(20))));
    outputs.push_back(Output::pay_pubkey_hash(2 * COIN, pubkey_hash_of(key(21))));
    outputs.push_back(Output::pay_support_pubkey_hash(COIN, "cat", previous->claim_id(), pubkey_hash_of(key(22))));
    outputs.push_back(Output::pay_script_hash(COIN, Bytes(20, 0x42)));
    many.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
    // A nonzero lock time makes the id and signature-hash comparisons cover that field too.
    many.set_locktime(12345);
    // One key per input, in input order: the three coin keys, then key(8) for the support output.
    const crypto::PrivateKey keys[] = {key(11), key(12), key(13), key(8)};
    many.sign(keys);
    out.emplace_back("several inputs and outputs", many);

    // A time-lock spend: a script-hash input signing its redeem script.
    const auto redeem = InputScript::redeem_time_lock_script_hash(Bytes(72, 0), Bytes(33, 0), 650000,
                                                                  pubkey_hash_of(key(60)), std::nullopt)
                            .values()
                            .script("script")
                            .source();
    // redeem is the time-lock redeem script taken from an input script built with zero-filled
    // signature and key bytes; height 650000 and key(60)'s hash go into it.
    std::vector<Output> locked_outputs;
    // The locked output pays to the hash160 of that redeem script, so spending it needs the script
    // itself in the input.
    locked_outputs.push_back(Output::pay_script_hash(5 * COIN, crypto::hash160(redeem)));
    const Transaction locked_tx = testing::funding_tx(std::move(locked_outputs), 31);
    Transaction unlocked =
        run(spend_time_lock(std::make_shared<const Output>(locked_tx.outputs()[0]), redeem, &account_));
    const crypto::PrivateKey extra[] = {key(60)};
    // key(60) is the key whose hash the redeem script holds.
    unlocked.sign({}, extra);
    out.emplace_back("time lock", unlocked);
    return out;
  }

  boost::asio::io_context context_;
  testing::FakeLedger ledger_;
  testing::FakeWalletObject wallet_;
  testing::FakeAccount account_{&ledger_, &wallet_, key(100)};
};

TEST_F(Oracle, BitcoinlibParsesOurTransactionsWithTheSameIdsAndSignatureHashes) {
  VORN_REQUIRE_PYTHON_MODULE("bitcoin");
  const auto transactions = signed_transactions();
  std::string input;
  // Each stdin line is a raw transaction in hex followed by the script each of its inputs signs,
  // in input order.
  for (const auto& [name, tx] : transactions) {
    input += hex_encode(tx.raw());
    for (const Input& in : tx.inputs()) input += " " + hex_encode(signed_script(in));
    input += "\n";
  }
  // For each line the script prints the txid in display order, its own reserialisation, and one
  // SIGHASH_ALL signature hash per input.
  const std::string script = R"(
import sys
from bitcoin.core import CTransaction, b2lx
from bitcoin.core.script import CScript, SignatureHash, SIGHASH_ALL
for line in sys.stdin:
    fields = line.split()
    tx = CTransaction.deserialize(bytes.fromhex(fields[0]))
    out = [b2lx(tx.GetTxid()), tx.serialize().hex()]
    for i, spent in enumerate(fields[1:]):
        out.append(SignatureHash(CScript(bytes.fromhex(spent)), tx, i, SIGHASH_ALL).hex())
    print(' '.join(out))
)";
  const auto answers = lines(python(script, input));
  ASSERT_EQ(answers.size(), transactions.size());
  for (std::size_t t = 0; t < transactions.size(); ++t) {
    const auto& [name, tx] = transactions[t];
    const auto fields = split(answers[t]);
    // Two leading fields plus one hash per input; any other count means the script read a
    // different number of inputs.
    ASSERT_EQ(fields.size(), 2 + tx.inputs().size()) << name;
    EXPECT_EQ(fields[0], tx.id()) << name;
    // A reserialisation equal to our bytes shows bitcoinlib read every field the way we wrote it.
    EXPECT_EQ(fields[1], hex_encode(tx.raw())) << name;
    for (std::size_t i = 0; i < tx.inputs().size(); ++i)
      EXPECT_EQ(fields[2 + i], hex_encode(tx.signature_hash(i))) << name << " input " << i;
  }
}

TEST_F(Oracle, BitcoinlibWitnessTransactionParses) {
  VORN_REQUIRE_PYTHON_MODULE("bitcoin");
  // Two inputs with two witness items each, the second input's first item empty and its second 300
  // bytes; plain is the same transaction without a witness.
  const std::string script = R"(
from bitcoin.core import (CMutableTransaction, CTransaction, CTxIn, CTxOut, COutPoint, CTxWitness,
                          CTxInWitness, CScriptWitness, b2lx)
from bitcoin.core.script import CScript
vin = [CTxIn(COutPoint(bytes(range(32)), 1), CScript(), 0xfffffffe),
       CTxIn(COutPoint(bytes(range(1, 33)), 7), CScript(b'\x01\x02'), 5)]
vout = [CTxOut(12345, CScript(b'\x76\xa9\x14' + bytes(20) + b'\x88\xac')),
        CTxOut(0, CScript(b'\x00\x14' + bytes(range(20))))]
witness = CTxWitness([CTxInWitness(CScriptWitness([b'\x01' * 72, b'\x02' * 33])),
                      CTxInWitness(CScriptWitness([b'', b'\x03' * 300]))])
tx = CMutableTransaction(vin, vout, 99, 2, witness)
plain = CMutableTransaction(vin, vout, 99, 2)
print(tx.serialize().hex(), b2lx(tx.GetTxid()), plain.serialize().hex())
)";
  const auto fields = split(python(script, ""));
  ASSERT_EQ(fields.size(), 3u);
  // Parsing bytes written by bitcoinlib checks our reader, where the previous test checked our
  // writer.
  const Transaction tx(utils::hex_decode(fields[0]));
  EXPECT_EQ(hex_encode(tx.raw()), fields[0]);
  // The txid leaves out the witness, so it matches the plain serialisation, which raw_sans_segwit
  // must reproduce byte for byte.
  EXPECT_EQ(tx.id(), fields[1]);
  EXPECT_EQ(hex_encode(tx.raw_sans_segwit()), fields[2]);
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_EQ(tx.locktime(), 99u);
  EXPECT_EQ(tx.is_segwit_flag(), 1);
  // Witness items are counted across all inputs: two per input times two inputs gives 4, and index
  // 3 is the 300-byte item of the second input.
  ASSERT_EQ(tx.witnesses().size(), 4u);
  EXPECT_EQ(tx.witnesses()[3], Bytes(300, 3));
  EXPECT_EQ(tx.inputs()[1].sequence(), 5u);
  EXPECT_EQ(tx.outputs()[1].script().template_name(), "pay_script_hash+segwit");
}

TEST_F(Oracle, EcdsaVerifiesEveryInputSignatureAndEachIsLowS) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  // Every input of every built transaction must carry signature and pubkey values, the time-lock
  // spend included.
  const auto transactions = signed_transactions();
  std::string input;
  std::vector<std::string> labels;
  for (const auto& [name, tx] : transactions) {
    for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
      const auto& values = tx.inputs()[i].script()->values();
      Bytes signature = values.bytes("signature");
      // The last signature byte is the hash type; it is stripped to leave the bare DER signature
      // the Python side decodes.
      ASSERT_EQ(signature.back(), 0x01) << name;  // SIGHASH_ALL
      signature.pop_back();
      input += hex_encode(values.bytes("pubkey")) + " " + hex_encode(signature) + " " +
               hex_encode(tx.signature_hash(i)) + "\n";
      labels.push_back(name + " input " + std::to_string(i));
    }
  }
  // verify_digest checks the signature against the digest as given, without hashing it again; s at
  // most half the curve order is the low-S form.
  const std::string script = R"(
import sys, ecdsa
from ecdsa.util import sigdecode_der
curve = ecdsa.SECP256k1
n = curve.order
for line in sys.stdin:
    pub, sig, digest = (bytes.fromhex(x) for x in line.split())
    key = ecdsa.VerifyingKey.from_string(pub, curve=curve)
    try:
        ok = key.verify_digest(sig, digest, sigdecode=sigdecode_der)
    except ecdsa.BadSignatureError:
        ok = False
    r, s = sigdecode_der(sig, n)
    print('verified' if ok else 'rejected', 'low' if s <= n // 2 else 'high')
)";
  const auto answers = lines(python(script, input));
  ASSERT_EQ(answers.size(), labels.size());
  // labels pair each answer with its transaction name and input index, in the order the lines were
  // written.
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(answers[i], "verified low") << labels[i];
}

}  // namespace
}  // namespace vorn::wallet
