// Resolve and search answers: python3-protobuf writes them from our result.proto, we decode
// and inflate them against real transactions, and our encoding reads back the same in Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "schema/claim.h"
#include "schema/types/message.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/hex.h"
#include "wallet/resolve_result.h"
#include "wallet_test_support.h"

namespace vorn::wallet {
namespace {

using schema::Outputs;
using testing::funding_tx;
using testing::key;
using testing::pubkey_hash_of;

// Every claim output here is COIN paid to key(3)'s pubkey hash, so outputs differ only by name and
// claim.
Output claim_output(std::string_view name, const schema::Claim& claim) {
  return Output::pay_claim_name_pubkey_hash(COIN, name, claim, pubkey_hash_of(key(3)));
}

// A claim with only a channel title set.
schema::Claim channel_claim(std::string_view title) {
  schema::Claim claim;
  claim.channel().set_title(title);
  return claim;
}

// A channel, a stream (at output 1, after a payment), a repost of it and a censoring channel.
struct Chain {
  // Held in the order channel, stream, repost, censor; the accessors below index this vector and
  // inflate receives it whole.
  std::vector<Transaction> txs;
  // Each transaction comes from funding_tx with its own seed, 10 to 13. The stream sits at output
  // 1 so answers must carry the right nout, and the repost refers to it through the stream
  // output's claim id.
  Chain() {
    std::vector<Output> channel;
    channel.push_back(claim_output("@chan", channel_claim("chan")));
    txs.push_back(funding_tx(std::move(channel), 10));
    std::vector<Output> stream;
    stream.push_back(Output::pay_pubkey_hash(5000, pubkey_hash_of(key(4))));
    stream.push_back(claim_output("cat", testing::stream_claim("a cat")));
    txs.push_back(funding_tx(std::move(stream), 11));
    schema::Claim repost_claim;
    repost_claim.repost().reference().set_claim_id(txs[1].outputs()[1].claim_id());
    std::vector<Output> repost;
    repost.push_back(claim_output("cat-again", repost_claim));
    txs.push_back(funding_tx(std::move(repost), 12));
    std::vector<Output> censor;
    censor.push_back(claim_output("@censor", channel_claim("censor")));
    txs.push_back(funding_tx(std::move(censor), 13));
  }
  const Transaction& channel() const { return txs[0]; }
  const Transaction& stream() const { return txs[1]; }
  const Transaction& repost() const { return txs[2]; }
  const Transaction& censor() const { return txs[3]; }
  // Hex hashes keyed by role, handed to the Python script so the answers it writes can point at
  // these transactions.
  std::string hashes_json() const {
    return nlohmann::json{{"channel", utils::hex_encode(channel().hash())},
                          {"stream", utils::hex_encode(stream().hash())},
                          {"repost", utils::hex_encode(repost().hash())},
                          {"censor", utils::hex_encode(censor().hash())}}
        .dump();
  }
};

// An answer matches only when it has an output whose transaction hash, position and script bytes
// all equal those of the given output.
bool is_output(const ResolveAnswer& answer, const Transaction& tx, std::uint32_t nout) {
  return answer.output && answer.output->tx_ref()->hash() == tx.hash() && answer.output->position() == nout &&
         answer.output->script().source() == tx.outputs()[nout].script().source();
}

// Found beside this source file through __FILE__, so the test does not depend on the working
// directory.
std::filesystem::path script_path() {
  return (std::filesystem::path(__FILE__).parent_path() / "resolve_answers.py").lexically_normal();
}

// Three levels up from this file's directory to src, the include root protoc needs for
// result.proto.
std::filesystem::path proto_root() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "src").lexically_normal();
}

// Skipped rather than failed when protoc or the Python protobuf module is missing.
TEST(ResolveAnswers, PythonWrittenAnswersDecodeInflateAndEncodeBack) {
  if (!test::program_exists("/usr/bin/protoc") ||
      test::run_process({"/usr/bin/python3", "-c", "import google.protobuf"}).status != 0)
    GTEST_SKIP() << "needs protoc and python3-protobuf";
  // The Python module generated from result.proto goes into a temporary directory, which the
  // script gets as its first argument.
  test::TempDir pb2("vorn_result_pb2");
  const auto root = proto_root();
  ASSERT_EQ(test::run_process({"/usr/bin/protoc", "--python_out=" + pb2.path().string(), "-I", root.string(),
                               (root / "schema/types/v2/result.proto").string()})
                .status,
            0);
  const Chain chain;
  // Given the generated module and the hashes, the script prints a JSON object of named cases,
  // each an answer in base64.
  const auto built = test::run_process({"/usr/bin/python3", script_path().string(), pb2.path().string(),
                                        chain.hashes_json()});
  ASSERT_EQ(built.status, 0) << built.output;
  const auto cases = nlohmann::json::parse(built.output);
  // Seven cases: empty, not_found, invalid, blocked, stream, channel and search.
  ASSERT_EQ(cases.size(), 7u);

  std::map<std::string, Outputs> decoded;
  for (const auto& [name, text] : cases.items()) decoded[name] = Outputs::from_base64(text.get<std::string>());
  // Every case is inflated against all four chain transactions.
  auto inflated = [&](const std::string& name) { return inflate(decoded.at(name), chain.txs); };

  {
    const auto empty = inflated("empty");
    EXPECT_TRUE(empty.answers.empty());
    EXPECT_TRUE(decoded["empty"].txs.empty());
    EXPECT_EQ(empty.blocked.total, 0u);
    EXPECT_TRUE(empty.blocked.channels.empty());
  }
  // Error answers list no transactions, so they inflate with nothing fetched; neither kind names a
  // censor.
  for (const auto& [name, code] : {std::pair{"not_found", "NOT_FOUND"}, {"invalid", "INVALID"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(decoded[name].txs.empty());  // nothing to fetch
    const auto result = inflated(name);
    ASSERT_EQ(result.answers.size(), 1u);
    ASSERT_TRUE(result.answers[0].error);
    EXPECT_EQ(result.answers[0].error->name, code);
    EXPECT_FALSE(result.answers[0].error->censor);
  }
  // The not_found text comes through inflate word for word.
  EXPECT_EQ(inflated("not_found").answers[0].error->text, "Could not find claim at \"vorn://nothing\".");
  {
    // A blocked answer names its censoring channel, which comes in as an extra output; only its
    // transaction is listed for fetching.
    const auto blocked = inflated("blocked");
    ASSERT_EQ(blocked.answers.size(), 1u);
    const auto& error = *blocked.answers[0].error;
    EXPECT_EQ(error.name, "BLOCKED");
    ASSERT_TRUE(error.censor);
    ASSERT_TRUE(is_output(*error.censor, chain.censor(), 0));
    EXPECT_EQ(error.censor->output->meta->at("short_url"), "vorn://@censor#c");  // annotated as an extra
    EXPECT_EQ(decoded["blocked"].txs, (std::vector<schema::TxToFetch>{{chain.censor().id(), 80}}));
  }
  {
    // The stream case answers with the stream and its repost; one channel, sent as an extra, signs
    // both.
    const auto result = inflated("stream");
    ASSERT_EQ(result.answers.size(), 2u);
    const auto& stream = result.answers[0];
    const auto& repost = result.answers[1];
    ASSERT_TRUE(is_output(stream, chain.stream(), 1));
    ASSERT_TRUE(is_output(repost, chain.repost(), 0));
    // Exactly the ten keys checked here, so nothing else enters a stream's meta.
    const auto& meta = *stream.output->meta;
    EXPECT_EQ(meta["short_url"], "vorn://cat#1");
    EXPECT_EQ(meta["canonical_url"], "vorn://cat#1");
    EXPECT_FALSE(meta.contains("claims_in_channel"));  // a stream, whatever the server says
    EXPECT_EQ(meta["reposted"], 2);
    EXPECT_EQ(meta["is_controlling"], true);
    EXPECT_EQ(meta["take_over_height"], 100);
    EXPECT_EQ(meta["creation_height"], 100);
    EXPECT_EQ(meta["activation_height"], 101);
    EXPECT_EQ(meta["expiration_height"], 2102500);
    EXPECT_EQ(meta["effective_amount"], 100000000);
    EXPECT_EQ(meta["support_amount"], 0);
    EXPECT_EQ(meta.size(), 10u);
    // One channel output, annotated once and shared by both claims it signs.
    ASSERT_TRUE(stream.output->channel);
    // Comparing the shared pointers checks identity: both claims point at one channel object, not
    // at two equal copies.
    EXPECT_EQ(stream.output->channel, repost.output->channel);
    EXPECT_EQ(stream.output->channel->tx_ref()->hash(), chain.channel().hash());
    EXPECT_EQ(stream.output->channel->meta->at("claims_in_channel"), 5);
    EXPECT_EQ(stream.output->channel->meta->at("canonical_url"), "vorn://@chan#ab");
    // The repost links to the very stream output object answered first, not to a second decode of
    // it.
    EXPECT_EQ(repost.output->reposted_claim, stream.output);
    // The repost's canonical URL is built under its channel's canonical URL.
    EXPECT_EQ(repost.output->meta->at("canonical_url"), "vorn://@chan#ab/cat-again#2");
    // Transactions to fetch come in the order stream, repost, channel, each once, although the
    // channel signs two answers.
    EXPECT_EQ(decoded["stream"].txs, (std::vector<schema::TxToFetch>{
                                         {chain.stream().id(), 100}, {chain.repost().id(), 120}, {chain.channel().id(), 90}}));
    // The fetched transactions themselves are left as they were.
    EXPECT_FALSE(chain.stream().outputs()[1].meta);
  }
  {
    // A channel answered on its own keeps claims_in_channel, unlike the stream above.
    const auto result = inflated("channel");
    ASSERT_EQ(result.answers.size(), 1u);
    ASSERT_TRUE(is_output(result.answers[0], chain.channel(), 0));
    EXPECT_EQ(result.answers[0].output->meta->at("claims_in_channel"), 5);
    EXPECT_EQ(result.answers[0].output->meta->at("effective_amount"), 300000000);
    EXPECT_EQ(result.answers[0].output->meta->at("support_amount"), 200000000);
  }
  {
    // total and offset come from the decoded answer itself; inflation is not needed to read them.
    const auto& answer = decoded["search"];
    EXPECT_EQ(answer.total, 10u);
    EXPECT_EQ(answer.offset, 2u);
    const auto result = inflated("search");
    ASSERT_EQ(result.answers.size(), 2u);
    EXPECT_TRUE(is_output(result.answers[0], chain.stream(), 1));
    EXPECT_TRUE(is_output(result.answers[1], chain.channel(), 0));
    // Three results were blocked, all by the censor channel, which is also resolved to a full
    // output.
    EXPECT_EQ(result.blocked.total, 3u);
    ASSERT_EQ(result.blocked.channels.size(), 1u);
    EXPECT_EQ(result.blocked.channels[0].blocked, 3u);
    EXPECT_TRUE(is_output(result.blocked.channels[0].channel, chain.censor(), 0));
  }

  // What we write reads back in Python as the answer it wrote.
  nlohmann::json ours;
  // Each decoded answer is encoded back to base64 under its case name.
  for (const auto& [name, answer] : decoded) ours[name] = answer.to_base64();
  // With our encodings as a third argument, the script compares each with the answer it wrote and
  // prints a JSON object of differences, null for a case that matched.
  const auto checked = test::run_process({"/usr/bin/python3", script_path().string(), pb2.path().string(),
                                          chain.hashes_json(), ours.dump()});
  ASSERT_EQ(checked.status, 0) << checked.output;
  const auto differences = nlohmann::json::parse(checked.output);
  // As many entries as cases, so every case was compared.
  ASSERT_EQ(differences.size(), cases.size());
  for (const auto& [name, difference] : differences.items())
    EXPECT_TRUE(difference.is_null()) << name << ": " << difference;
}

// A bare reference to output nout of tx, with no claim data.
schema::ResultOutput entry(const Transaction& tx, std::uint32_t nout) {
  schema::ResultOutput out;
  const auto& hash = tx.hash();
  out.tx_hash.assign(hash.begin(), hash.end());
  out.nout = nout;
  return out;
}

// Adds a claim with a short URL so channel and repost references can be attached to it.
schema::ResultOutput claim_entry(const Transaction& tx, std::uint32_t nout) {
  auto out = entry(tx, nout);
  out.claim.emplace().short_url = "x#1";
  return out;
}

// Malformed references make inflate throw DecodeError; only a missing top-level transaction gives
// a null answer instead.
TEST(ResolveAnswers, BadReferencesFailCleanlyAndUnfetchedAnswersAreNull) {
  const Chain chain;
  // The stream transaction alone, for the cases where the others were not fetched.
  const std::vector<Transaction> only_stream{chain.stream()};
  // Serialises and decodes again so inflate sees the answer exactly as from_bytes builds it.
  auto answer_of = [](std::vector<schema::ResultOutput> txos) {
    Outputs out;
    out.txos = std::move(txos);
    // Through the bytes, as a server's answer arrives.
    return Outputs::from_bytes(out.to_bytes());
  };

  // Output index past the transaction's outputs, as an answer, as an extra, as a reference.
  EXPECT_THROW(inflate(answer_of({entry(chain.stream(), 2)}), chain.txs), schema::DecodeError);
  {
    // The stream transaction has outputs 0 and 1, so index 2 above and 0xFFFFFFFF here are both
    // past its end; here the reference is an extra rather than an answer.
    Outputs answer;
    answer.extra_txos.push_back(entry(chain.stream(), 0xFFFFFFFF));
    EXPECT_THROW(inflate(Outputs::from_bytes(answer.to_bytes()), chain.txs), schema::DecodeError);
  }
  {
    // The channel transaction has only output 0, so a channel reference to output 1 is out of
    // range too.
    auto stream = claim_entry(chain.stream(), 1);
    stream.claim->channel = std::make_shared<const schema::ResultOutput>(entry(chain.channel(), 1));
    EXPECT_THROW(inflate(answer_of({stream}), chain.txs), schema::DecodeError);
  }
  // A channel or repost whose transaction was not fetched fails the whole answer.
  {
    // The answer itself resolves, but the channel it points at is missing from only_stream, and
    // the whole inflate throws instead of dropping the link.
    auto stream = claim_entry(chain.stream(), 1);
    stream.claim->channel = std::make_shared<const schema::ResultOutput>(entry(chain.channel(), 0));
    EXPECT_THROW(inflate(answer_of({stream}), only_stream), schema::DecodeError);
    auto reposting = claim_entry(chain.stream(), 1);
    reposting.claim->repost = std::make_shared<const schema::ResultOutput>(entry(chain.repost(), 0));
    EXPECT_THROW(inflate(answer_of({reposting}), only_stream), schema::DecodeError);
  }
  // A claim that is its own channel, or reposts a claim that reposts it back.
  {
    // A claim naming itself as its channel is a reference loop of length one; a and b below form a
    // loop of two through repost.
    auto self = claim_entry(chain.stream(), 1);
    self.claim->channel = std::make_shared<const schema::ResultOutput>(entry(chain.stream(), 1));
    EXPECT_THROW(inflate(answer_of({self}), chain.txs), schema::DecodeError);
    auto a = claim_entry(chain.stream(), 1);
    a.claim->repost = std::make_shared<const schema::ResultOutput>(entry(chain.repost(), 0));
    auto b = claim_entry(chain.repost(), 0);
    b.claim->repost = std::make_shared<const schema::ResultOutput>(entry(chain.stream(), 1));
    EXPECT_THROW(inflate(answer_of({a, b}), chain.txs), schema::DecodeError);
  }
  // A chain of channels longer than any real answer has.
  {
    // Ten channel transactions with seeds 100 to 109; link i makes channels[i] signed by
    // channels[i + 1], nine links in all.
    std::vector<Transaction> channels;
    std::vector<schema::ResultOutput> chain_entries;
    for (std::uint8_t i = 0; i < 10; ++i) {
      std::vector<Output> outputs;
      outputs.push_back(claim_output("@c" + std::to_string(i), channel_claim("c")));
      channels.push_back(funding_tx(std::move(outputs), static_cast<std::uint8_t>(100 + i)));
    }
    for (std::size_t i = 0; i + 1 < channels.size(); ++i) {
      auto link = claim_entry(channels[i], 0);
      link.claim->channel = std::make_shared<const schema::ResultOutput>(entry(channels[i + 1], 0));
      chain_entries.push_back(link);
    }
    // After reversing, the first entry is the link from channels[8] to channels[9], and each later
    // entry extends that chain by one more channel.
    std::reverse(chain_entries.begin(), chain_entries.end());  // each link lengthens the chain behind it
    EXPECT_THROW(inflate(answer_of(chain_entries), channels), schema::DecodeError);
    // The first four entries after reversing cover channels[5] to channels[9], four references
    // deep, which inflate accepts.
    chain_entries.resize(4);  // a short chain is fine
    EXPECT_NO_THROW(inflate(answer_of(chain_entries), channels));
  }
  // An output whose transaction did not come is a null answer; the rest still resolve.
  const auto result = inflate(answer_of({entry(chain.channel(), 0), entry(chain.stream(), 1)}), only_stream);
  // The channel's transaction is not in only_stream; as a top-level answer that gives a missing
  // answer, not an error, unlike a missing channel or repost link.
  ASSERT_EQ(result.answers.size(), 2u);
  EXPECT_TRUE(result.answers[0].is_missing());
  EXPECT_TRUE(is_output(result.answers[1], chain.stream(), 1));
  // entry gave the stream no claim data, so no meta is built.
  EXPECT_FALSE(result.answers[1].output->meta);  // no claim meta given
}

}  // namespace
}  // namespace vorn::wallet
