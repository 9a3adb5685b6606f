// DHT datagram wire work on the receive and answer paths: bencoding a findValue answer (K
// contacts plus a page of holders) and decoding received datagrams of each common kind.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dht/constants.h"
#include "dht/serialization/datagram.h"

namespace {

using namespace vorn::dht;
using namespace vorn::dht::serialization;

std::string id(std::uint64_t n) { return generate_id(n); }
std::string rpc_id(std::uint64_t n) { return id(n).substr(0, RPC_ID_LENGTH); }
std::string address(std::uint64_t n) { return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

// A findValue answer for `key` as a node sends it: token, K contacts, the page count, and a page
// of `holders` compact holder addresses.
ResponseDatagram find_value_response(const std::string& key, std::size_t holders) {
  BDict response;
  response[BKey(std::string("token"))] = BValue(std::string(32, 't'));
  BList contacts;
  for (std::uint64_t i = 0; i < K; ++i) contacts.push_back(encode_contact_triple({id(100 + i), address(i), 4444}));
  response[BKey(std::string("contacts"))] = BValue(std::move(contacts));
  response[BKey(std::string(PROTOCOL_VERSION_KEY))] = BValue(1);
  response[BKey(std::string(PAGE_KEY))] = BValue(static_cast<std::int64_t>(holders == 0 ? 0 : 1));
  if (holders > 0) {
    BList page;
    for (std::uint64_t i = 0; i < holders; ++i) page.emplace_back(make_compact_address(id(200 + i), address(50 + i), 3333));
    response[BKey(key)] = BValue(std::move(page));
  }
  return ResponseDatagram(RESPONSE_TYPE, rpc_id(1), id(2), BValue(std::move(response)));
}

void BM_EncodeFindValueResponse(benchmark::State& state) {
  const auto datagram = find_value_response(id(7), static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = datagram.bencode();
    bytes += wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeFindValueResponse)->ArgName("holders")->Arg(0)->Arg(K);

// 0: ping request, 1: findValue request, 2: findValue answer with K holders.
std::string wire_of(std::int64_t kind) {
  switch (kind) {
    case 0: return RequestDatagram::make_ping(id(3), rpc_id(4)).bencode();
    case 1: return RequestDatagram::make_find_value(id(3), id(7), rpc_id(4)).bencode();
    default: return find_value_response(id(7), K).bencode();
  }
}

void BM_DecodeDatagram(benchmark::State& state) {
  const std::string wire = wire_of(state.range(0));
  for (auto _ : state) {
    Datagram datagram = decode_datagram(wire);
    benchmark::DoNotOptimize(datagram);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.SetLabel(state.range(0) == 0 ? "ping request" : state.range(0) == 1 ? "findValue request" : "findValue answer");
}
BENCHMARK(BM_DecodeDatagram)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
