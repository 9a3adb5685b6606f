// Decoding resolve answers: what a wallet server may send that is not a usable answer.
#include <gtest/gtest.h>

#include "schema/result.h"
#include "schema/types/message.h"
#include "schema/types/v2/result.pb.h"

namespace vorn::schema {
namespace {

std::string bytes_of(const pb::Outputs& message) { return message.SerializeAsString(); }

TEST(ResolveAnswer, EmptyTextIsAnEmptyAnswer) {
  const auto answer = Outputs::from_base64("");
  EXPECT_TRUE(answer.txos.empty());
  EXPECT_TRUE(answer.extra_txos.empty());
  EXPECT_TRUE(answer.txs.empty());
  EXPECT_EQ(answer.blocked_total, 0u);
}

TEST(ResolveAnswer, MalformedAnswersAreDecodeErrors) {
  EXPECT_THROW(Outputs::from_base64("not base64!"), DecodeError);
  EXPECT_THROW(Outputs::from_base64("CgI="), DecodeError);  // a field cut short
  EXPECT_THROW(Outputs::from_bytes("\xff\xff\xff"), DecodeError);

  // An output that is no error must name a 32-byte transaction hash, nested ones too.
  pb::Outputs short_hash;
  short_hash.add_txos()->set_tx_hash(std::string(31, 'a'));
  EXPECT_THROW(Outputs::from_bytes(bytes_of(short_hash)), DecodeError);
  pb::Outputs short_channel;
  auto* txo = short_channel.add_txos();
  txo->set_tx_hash(std::string(32, 'a'));
  txo->mutable_claim()->mutable_channel()->set_tx_hash("x");
  EXPECT_THROW(Outputs::from_bytes(bytes_of(short_channel)), DecodeError);
}

TEST(ResolveAnswer, ListsEachTransactionToFetchOnceAndNamesErrorCodes) {
  pb::Outputs message;
  for (int i = 0; i < 2; ++i) {  // the same output twice
    auto* txo = message.add_txos();
    txo->set_tx_hash(std::string(31, '\0') + '\x01');
    txo->set_height(7);
  }
  auto* error = message.add_txos()->mutable_error();
  error->set_code(static_cast<pb::Error::Code>(9));  // a code from a newer server
  error->set_text("odd");
  auto* extra = message.add_extra_txos();
  extra->set_tx_hash(std::string(32, '\x02'));
  extra->set_nout(3);
  const auto answer = Outputs::from_bytes(bytes_of(message));
  // Display form: the hash reversed; the repeated output is fetched once.
  std::string twos;
  for (int i = 0; i < 32; ++i) twos += "02";
  EXPECT_EQ(answer.txs, (std::vector<TxToFetch>{{"01" + std::string(62, '0'), 7}, {twos, 0}}));
  EXPECT_EQ(answer.txos[2].error->code_name(), "UNKNOWN_CODE");
  EXPECT_EQ(answer.txos[2].error->code, 9);
  EXPECT_EQ(Outputs::from_bytes(answer.to_bytes()).txos[2].error->code, 9);  // kept as received
}

}  // namespace
}  // namespace vorn::schema
