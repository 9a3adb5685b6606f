/*
 * Tests the asynchronous builders for payments, claims, supports, purchases and time-lock spends,
 * plus the funding-account checks and signing. Each coroutine runs to completion on the fixture's
 * io_context. Funds come from coins registered in a FakeLedger, and change goes to the fixture
 * account. The tests check output layout, change and fee arithmetic, when dust is dropped,
 * reservation release on failure, and when outputs are signed relative to inputs.
 */
#include "wallet/tx_builder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "error/errors.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "utils/async_support.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using testing::coin;
using testing::key;
using testing::pubkey_hash_of;

class TxBuilder : public ::testing::Test {
 protected:
  template <typename T>
  T run(utils::Awaitable<T> task) {
    // The awaitable is driven to completion on context_ and its result or exception is returned to
    // the test.
    return test::run(context_, std::move(task));
  }
  std::vector<AccountBase*> funding() { return {&account_}; }
  // A spendable coin of the account's wallet.
  void give(std::int64_t amount, std::uint8_t seed) { ledger_.add_coin(coin(amount, key(seed), seed), key(seed)); }

  boost::asio::io_context context_;
  testing::FakeLedger ledger_;
  testing::FakeWalletObject wallet_;
  // Declared after ledger_ and wallet_ because it takes their addresses; members are initialised
  // in declaration order.
  testing::FakeAccount account_{&ledger_, &wallet_, key(100)};
};

TEST_F(TxBuilder, PaymentWithChange) {
  give(2 * COIN, 1);
  const Transaction tx = run(pay(COIN, key(7).address(), funding(), &account_));
  ASSERT_EQ(tx.inputs().size(), 1u);
  ASSERT_EQ(tx.outputs().size(), 2u);
  EXPECT_EQ(tx.outputs()[0].amount(), COIN);
  EXPECT_EQ(tx.outputs()[0].get_address(testing::network()), key(7).address());
  // cost 500 + 1 VRC + 1700; payment 2 VRC - 7400; cost of change 500 + 2300.
  EXPECT_EQ(tx.outputs()[1].amount(), 99987600);
  // Change goes to the fixture account's key(100) address and is marked as an internal transfer.
  EXPECT_EQ(tx.outputs()[1].get_address(testing::network()), key(100).address());
  EXPECT_EQ(tx.outputs()[1].is_internal_transfer, true);
  // 2 COIN - COIN - 99987600 = 12400, which is 7400 + 500 + 1700 + 2800, the sum of every fee.
  EXPECT_EQ(tx.fee(), 2 * COIN - COIN - 99987600);
  // Signed: the placeholder signature is gone.
  EXPECT_NE(tx.inputs()[0].script()->values().bytes("signature"), Bytes(72, 0));
  EXPECT_EQ(tx.inputs()[0].script()->values().bytes("pubkey").size(), 33u);
}

TEST_F(TxBuilder, DustLeftoverGoesToTheFee) {
  // Exactly what the payment, its fees and 1000 dewies of leftover need.
  const std::int64_t exact = COIN + 500 + 1700 + 7400 + 2800 + 1000;
  give(exact, 1);
  const Transaction tx = run(pay(COIN, key(7).address(), funding(), &account_));
  // Change of just 1000 is not worth an output, so it goes to the fee and the fee grows to exact -
  // COIN.
  EXPECT_EQ(tx.outputs().size(), 1u);
  EXPECT_EQ(tx.fee(), exact - COIN);

  give(exact + 1, 2);
  // One more dewey is enough for a change output to be created.
  EXPECT_EQ(run(pay(COIN, key(7).address(), funding(), &account_)).outputs().size(), 2u);
}

TEST_F(TxBuilder, SeveralCoinsWhenOneIsNotEnough) {
  give(COIN / 2, 1);
  give(COIN / 2, 2);
  give(COIN, 3);
  const Transaction tx = run(pay(COIN, key(7).address(), funding(), &account_));
  EXPECT_EQ(tx.inputs().size(), 3u);
  // 0.5 + 0.5 + 1 COIN; all three coins are selected and the input sum is 2 COIN.
  EXPECT_EQ(tx.input_sum(), 2 * COIN);
}

TEST_F(TxBuilder, InsufficientFundsReleasesWhatWasReserved) {
  give(COIN / 2, 1);
  EXPECT_THROW(run(pay(COIN, key(7).address(), funding(), &account_)), error::InsufficientFundsError);
  // The coin could not cover the payment, so nothing was reserved and nothing needed releasing.
  EXPECT_TRUE(ledger_.released.empty());  // nothing was reserved

  // The coin covers the outputs, but signing fails: its reservation is released.
  ledger_.keys.clear();
  ledger_.coins.clear();
  give(2 * COIN, 2);
  // Clearing the keys after give leaves the coin spendable but unsignable, so the failure comes
  // after reservation.
  ledger_.keys.clear();
  EXPECT_THROW(run(pay(COIN, key(7).address(), funding(), &account_)), error::ValueError);
  ASSERT_EQ(ledger_.released.size(), 1u);
  // The released id is that of the coin that was reserved.
  EXPECT_EQ(ledger_.released[0], ledger_.reserved[0]->id());
}

TEST_F(TxBuilder, AccountsMustShareLedgerAndWallet) {
  testing::FakeLedger other_ledger;
  testing::FakeWalletObject other_wallet;
  testing::FakeAccount on_other_ledger(&other_ledger, &wallet_, key(101));
  testing::FakeAccount in_other_wallet(&ledger_, &other_wallet, key(102));
  const auto message = [](auto f) {
    try {
      f();
    } catch (const error::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  std::vector<AccountBase*> mixed_ledgers{&account_, &on_other_ledger};
  std::vector<AccountBase*> mixed_wallets{&account_, &in_other_wallet};
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet(mixed_ledgers); }),
            "All funding accounts used to create a transaction must be on the same ledger.");
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet(mixed_wallets); }),
            "All funding accounts used to create a transaction must be from the same wallet.");
  std::vector<AccountBase*> mine{&account_};
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet(mine, &on_other_ledger); }),
            "Change account must use same ledger as funding accounts.");
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet(mine, &in_other_wallet); }),
            "Change account must use same wallet as funding accounts.");
  // An empty account list yields no ledger at all.
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet({}); }), "No ledger found.");
  // An account with a null wallet passes the ledger check but fails the wallet check.
  testing::FakeAccount walletless(&ledger_, nullptr, key(103));
  std::vector<AccountBase*> no_wallet{&walletless};
  EXPECT_EQ(message([&] { ensure_all_have_same_ledger_and_wallet(no_wallet); }), "No wallet found.");
}

TEST_F(TxBuilder, ClaimCreateSignsOverThePlaceholderThenTheRealInput) {
  give(3 * COIN, 1);
  const auto channel = testing::channel_output(key(50), "@chan", 40);
  Transaction tx =
      run(claim_create("cat", testing::stream_claim("a cat"), COIN, key(8).address(), funding(), &account_, channel));
  ASSERT_EQ(tx.outputs().size(), 2u);
  const Output& claim = tx.outputs()[0];
  EXPECT_EQ(claim.claim_name(), "cat");
  EXPECT_EQ(claim.channel->claim_id(), channel->claim_id());
  // Signed over the placeholder, so not over this transaction's first input.
  EXPECT_FALSE(claim.is_signed_by(*channel));
  // Not signed as a transaction yet.
  EXPECT_EQ(tx.inputs()[0].script()->values().bytes("signature"), Bytes(72, 0));

  // Signing again once the inputs are final makes the channel signature valid for this
  // transaction.
  tx.output(0).sign(*channel);
  EXPECT_TRUE(tx.outputs()[0].is_signed_by(*channel));
  run(sign(tx, funding()));
  // The re-parsed transaction keeps a valid channel signature after input signing, so input
  // signatures do not change what the channel signed.
  EXPECT_TRUE(Transaction(tx.raw()).outputs()[0].is_signed_by(*channel));
}

TEST_F(TxBuilder, ClaimUpdateSpendsThePreviousClaim) {
  give(3 * COIN, 1);
  std::vector<Output> made;
  made.push_back(Output::pay_claim_name_pubkey_hash(COIN, "cat", testing::stream_claim("v1"), pubkey_hash_of(key(2))));
  const Transaction original = testing::funding_tx(std::move(made), 30);
  auto previous = std::make_shared<const Output>(original.outputs()[0]);
  // The previous claim pays key(2); registering that key lets its input be signed later.
  ledger_.keys.emplace(key(2).address(), key(2));

  schema::Claim signed_claim = testing::stream_claim("v2");
  // Pre-signed with a channel so the update can show that, without a channel, the signature is
  // cleared.
  signed_claim.sign(testing::channel_output(key(50), "@c", 41)->claim_hash(), key(50), Bytes(36, 0));
  Transaction tx = run(claim_update(previous, signed_claim, COIN, key(8).address(), funding(), &account_));
  ASSERT_GE(tx.inputs().size(), 1u);
  // The previous claim is spent as the first input.
  EXPECT_EQ(tx.inputs()[0].txo_ref().id(), previous->id());
  const Output& update = tx.outputs()[0];
  EXPECT_TRUE(update.script().is_update_claim());
  EXPECT_EQ(update.claim_id(), previous->claim_id());
  EXPECT_EQ(update.claim_name(), "cat");
  EXPECT_FALSE(update.claim().is_signed());  // no channel: the old signature is cleared
  run(sign(tx, funding()));
  EXPECT_EQ(tx.inputs()[0].script()->values().bytes("pubkey").size(), 33u);
}

TEST_F(TxBuilder, SupportsWithAndWithoutData) {
  give(10 * COIN, 1);
  const std::string claim_id(40, 'a');
  const Transaction plain = run(support("cat", claim_id, COIN, key(8).address(), funding(), &account_));
  EXPECT_TRUE(plain.outputs()[0].is_support());
  // Without a comment the support carries no data.
  EXPECT_FALSE(plain.outputs()[0].is_support_data());

  give(10 * COIN, 2);
  const Transaction commented =
      run(support("cat", claim_id, COIN, key(8).address(), funding(), &account_, nullptr, "great"));
  EXPECT_TRUE(commented.outputs()[0].is_support_data());
  // A comment makes the output a support with data that decodes back to "great".
  EXPECT_EQ(Output(commented.outputs()[0]).support().comment(), "great");

  give(10 * COIN, 3);
  const auto channel = testing::channel_output(key(50), "@chan", 42);
  Transaction signed_tx = run(support("cat", claim_id, COIN, key(8).address(), funding(), &account_, channel));
  signed_tx.output(0).sign(*channel);
  EXPECT_TRUE(signed_tx.outputs()[0].is_signed_by(*channel));
  EXPECT_EQ(signed_tx.outputs()[0].claim_id(), claim_id);
}

TEST_F(TxBuilder, PurchasePaysThenRecords) {
  give(3 * COIN, 1);
  const std::string claim_id(40, 'b');
  const Transaction tx = run(purchase(claim_id, COIN, key(9).address(), funding(), &account_));
  ASSERT_EQ(tx.outputs().size(), 3u);
  EXPECT_EQ(tx.outputs()[0].amount(), COIN);
  EXPECT_EQ(tx.outputs()[0].get_address(testing::network()), key(9).address());
  EXPECT_EQ(tx.outputs()[1].amount(), 0);
  // The second output is the zero-amount purchase record naming the claim.
  EXPECT_EQ(tx.outputs()[1].purchase_data().claim_id(), claim_id);
  EXPECT_NE(tx.inputs()[0].script()->values().bytes("signature"), Bytes(72, 0));
}

TEST_F(TxBuilder, TimeLockSpend) {
  // Only the inner redeem script is kept: the placeholder signature and pubkey just build the
  // input script it comes from.
  const auto redeem = InputScript::redeem_time_lock_script_hash(Bytes(72, 0), Bytes(33, 0), 650000,
                                                                pubkey_hash_of(key(60)), std::nullopt)
                          .values()
                          .script("script")
                          .source();
  std::vector<Output> made;
  // Locks the coin to the hash160 of the redeem script.
  made.push_back(Output::pay_script_hash(5 * COIN, crypto::hash160(redeem)));
  const Transaction locked_tx = testing::funding_tx(std::move(made), 31);
  auto locked = std::make_shared<const Output>(locked_tx.outputs()[0]);

  Transaction tx = run(spend_time_lock(locked, redeem, &account_));
  EXPECT_EQ(tx.locktime(), 650000u);
  ASSERT_EQ(tx.inputs().size(), 1u);
  // Locktime is enforced only when some input's sequence is below 0xFFFFFFFF, so the input is set
  // to 0xFFFFFFFE.
  EXPECT_EQ(tx.inputs()[0].sequence(), 0xFFFFFFFEu);
  ASSERT_EQ(tx.outputs().size(), 1u);
  EXPECT_EQ(tx.outputs()[0].get_address(testing::network()), key(100).address());
  // Everything but the fees: the input's, the frame's (500) and the change output's (2300).
  EXPECT_EQ(tx.outputs()[0].amount(), 5 * COIN - tx.inputs()[0].get_fee(ledger_.rates) - 500 - 500 - 2300);

  // key(60) is not known to the ledger, so signing with no extra keys fails.
  EXPECT_THROW(tx.sign({}), error::ValueError);
  const crypto::PrivateKey extra[] = {key(60)};
  // The extra key list supplies key(60) for the script-hash time-lock input.
  tx.sign({}, extra);
  EXPECT_EQ(tx.inputs()[0].script()->template_name(), "script_hash+timelock");
  EXPECT_EQ(tx.inputs()[0].script()->values().script("script").source(), redeem);
}

}  // namespace
}  // namespace vorn::wallet
