// Claim signatures at the output level: signing a claim or support output with a channel's
// key over its transaction's first input, and checking it against a channel output.
#include <gtest/gtest.h>

#include "error/errors.h"
#include "schema/claim.h"
#include "schema/support.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "wallet/transaction.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using testing::channel_output;
using testing::coin;
using testing::key;
using testing::pubkey_hash_of;

class ClaimOutput : public ::testing::Test {
 protected:
  // One input (from the seed's coin), one claim output.
  static Transaction claim_tx(std::uint8_t seed, std::string_view title = "a stream") {
    Transaction tx;
    std::vector<Input> inputs{Input::spend(*coin(COIN, key(1), seed))};
    std::vector<Output> outputs;
    outputs.push_back(
        Output::pay_claim_name_pubkey_hash(COIN, "stream", testing::stream_claim(title), pubkey_hash_of(key(2))));
    tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
    return tx;
  }

  const std::shared_ptr<const Output> alice = channel_output(key(50), "@alice", 60);
  const std::shared_ptr<const Output> mallory = channel_output(key(51), "@mallory", 61);
};

TEST_F(ClaimOutput, SignedClaimVerifiesAgainstItsChannel) {
  Transaction tx = claim_tx(1);
  tx.output(0).sign(*alice);
  const Output& claim = tx.outputs()[0];
  EXPECT_TRUE(claim.is_signed_by(*alice));
  EXPECT_FALSE(claim.is_signed_by(*mallory));
  EXPECT_EQ(claim.channel->claim_id(), alice->claim_id());
  // The signature travels in the script: a parsed copy verifies too.
  const Transaction parsed(tx.raw());
  EXPECT_TRUE(parsed.outputs()[0].is_signed_by(*alice));
  EXPECT_EQ(parsed.outputs()[0].claim().signing_channel_id(), alice->claim_id());
  // The digest is the schema's over the first input's outpoint.
  const schema::Claim& payload = claim.claim();
  EXPECT_EQ(
      claim.get_signature_digest(),
      schema::claim_signature_digest(tx.inputs()[0].txo_ref().hash(), alice->claim_hash(), payload.to_message_bytes()));
}

// Outputs handed out apart from their transaction (the wallet database's) outlive it: the
// signature still checks, and signing again covers the same first input.
TEST_F(ClaimOutput, OutputOutlivingItsTransactionStillVerifiesAndSigns) {
  std::optional<Output> kept;
  schema::Outpoint first{};
  {
    Transaction tx = claim_tx(1);
    tx.output(0).sign(*alice);
    first = tx.inputs()[0].txo_ref().hash();
    kept.emplace(tx.outputs()[0]);
  }
  EXPECT_TRUE(kept->is_signed_by(*alice));
  EXPECT_FALSE(kept->is_signed_by(*mallory));
  kept->sign(*mallory);
  EXPECT_TRUE(kept->is_signed_by(*mallory));
  EXPECT_EQ(kept->get_signature_digest(),
            schema::claim_signature_digest(first, mallory->claim_hash(), kept->claim().to_message_bytes()));
}

TEST_F(ClaimOutput, SignatureIsBoundToTheFirstInput) {
  Transaction tx = claim_tx(1);
  tx.output(0).sign(*alice);
  // The same claim bytes moved into a transaction with another first input.
  Transaction replayed = claim_tx(2);
  std::vector<Output> moved{Output(tx.outputs()[0].amount(), OutputScript(tx.outputs()[0].script().source()))};
  Transaction other;
  std::vector<Input> inputs{replayed.inputs()[0]};
  other.add_inputs(std::move(inputs)).add_outputs(std::move(moved));
  EXPECT_FALSE(other.outputs()[0].is_signed_by(*alice));
}

TEST_F(ClaimOutput, AClaimCannotPoseAsSignedByAnotherChannel) {
  // Mallory signs with her own key a claim that names Alice's channel. Her key verifies the
  // signature, but her channel is not the one the claim names, so neither channel vouches.
  Transaction tx = claim_tx(1);
  Output& claim = tx.output(0);
  claim.claim().sign(alice->claim_hash(), key(51), tx.inputs()[0].txo_ref().hash());
  claim.generate();
  const Output& posing = tx.outputs()[0];
  EXPECT_TRUE(posing.claim().verify_signature(key(51).public_key().pubkey_bytes(), posing.get_signature_digest()));
  EXPECT_FALSE(posing.is_signed_by(*mallory));
  EXPECT_FALSE(posing.is_signed_by(*alice));
}

TEST_F(ClaimOutput, PlaceholderSignatureThenTheRealOne) {
  Output claim = Output::pay_claim_name_pubkey_hash(COIN, "s", testing::stream_claim("t"), pubkey_hash_of(key(2)));
  const std::string_view placeholder = schema::PLACEHOLDER_FIRST_INPUT_ID;
  claim.sign(*alice, std::span(reinterpret_cast<const std::uint8_t*>(placeholder.data()), placeholder.size()));
  EXPECT_TRUE(claim.claim().is_signed());
  // Signing over the first input needs a transaction with inputs.
  EXPECT_THROW(claim.sign(*alice), error::ValueError);
  Transaction tx = claim_tx(1);
  std::vector<Output> outputs{claim};
  tx.add_outputs(std::move(outputs));
  EXPECT_FALSE(tx.outputs()[1].is_signed_by(*alice));
  tx.output(1).sign(*alice);
  EXPECT_TRUE(tx.outputs()[1].is_signed_by(*alice));
}

TEST_F(ClaimOutput, ClearSignature) {
  Transaction tx = claim_tx(1);
  tx.output(0).sign(*alice);
  const std::string signed_id = tx.id();
  tx.output(0).clear_signature();
  EXPECT_NE(tx.id(), signed_id);
  EXPECT_EQ(tx.outputs()[0].channel, nullptr);
  EXPECT_FALSE(tx.outputs()[0].is_signed_by(*alice));
  EXPECT_EQ(tx.outputs()[0].script().values().bytes("claim")[0], 0x00);
}

TEST_F(ClaimOutput, SignedSupports) {
  Transaction tx;
  std::vector<Input> inputs{Input::spend(*coin(COIN, key(1), 1))};
  schema::Support payload;
  payload.set_emoji("👍");
  std::vector<Output> outputs;
  outputs.push_back(
      Output::pay_support_data_pubkey_hash(COIN, "s", std::string(40, 'a'), payload, pubkey_hash_of(key(2))));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  tx.output(0).sign(*alice);
  const Transaction parsed(tx.raw());
  EXPECT_TRUE(parsed.outputs()[0].is_signed_by(*alice));
  EXPECT_FALSE(parsed.outputs()[0].is_signed_by(*mallory));
  EXPECT_EQ(Output(parsed.outputs()[0]).support().emoji(), "👍");
}

TEST_F(ClaimOutput, ChannelKeys) {
  EXPECT_TRUE(alice->is_channel_private_key(key(50)));
  EXPECT_FALSE(alice->is_channel_private_key(key(51)));
  // A channel whose stored key cannot be read (a stranger's claim) matches no key.
  schema::Claim unreadable;
  unreadable.channel().set_public_key_bytes(std::vector<std::uint8_t>(10, 7));
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "@odd", unreadable, pubkey_hash_of(key(200))));
  const Transaction odd = testing::funding_tx(std::move(outputs), 62);
  EXPECT_FALSE(odd.outputs()[0].is_channel_private_key(key(50)));
  // The public key is in the script's claim, not only in the object.
  Output parsed(alice->amount(), OutputScript(alice->script().source()));
  EXPECT_TRUE(parsed.is_channel_private_key(key(50)));
  EXPECT_EQ(parsed.private_key, std::nullopt);

  // Without a key the channel cannot sign.
  Transaction tx = claim_tx(1);
  parsed.set_tx_ref(alice->tx_ref(), *alice->position());
  EXPECT_THROW(tx.output(0).sign(parsed), error::ChannelKeyNotFoundError);
  EXPECT_THROW(parsed.sign_data("x", "1"), error::ChannelKeyNotFoundError);
}

TEST_F(ClaimOutput, SignData) {
  const std::string signature = alice->sign_data("hello", "1700000000");
  ASSERT_EQ(signature.size(), 128u);
  utils::Sha256Hasher hasher;
  hasher.update(std::string_view("1700000000")).update(alice->claim_hash()).update(std::string_view("hello"));
  EXPECT_TRUE(key(50).public_key().verify(utils::hex_decode(signature), hasher.digest()));
}

}  // namespace
}  // namespace vorn::wallet
