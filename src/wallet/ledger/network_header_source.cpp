/*
 * Fetches headers for header synchronisation from the wallet server through rpc::Network. Each
 * get_headers request is wrapped in a closure that retriable_call can reissue after a time-out or
 * reconnection. The answer's "hex" or "base64" text is returned as it comes; json::at throws when
 * that key is absent.
 */
#include "wallet/ledger/network_header_source.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "wallet/headers.h"
#include "wallet/rpc/network.h"

namespace vorn::wallet {

using json = nlohmann::json;

utils::Awaitable<std::string> NetworkHeaderSource::get_headers_hex(int height, int count) {
  rpc::Network* network = &network_;
  // The closure holds a pointer and the plain arguments by value, so every retry rebuilds the same
  // request from the same inputs.
  std::function<utils::Awaitable<json>()> call = [network, height, count] {
    return network->get_headers(height, count);
  };
  const json answer = co_await network_.retriable_call(std::move(call));
  co_return answer.at("hex").get<std::string>();
}

utils::Awaitable<std::string> NetworkHeaderSource::get_chunk_base64(int start) {
  rpc::Network* network = &network_;
  std::function<utils::Awaitable<json>()> call = [network, start] {
    return network->get_headers(start, CHUNK_HEADERS, true);
  };
  const json answer = co_await network_.retriable_call(std::move(call));
  co_return answer.at("base64").get<std::string>();
}

}  // namespace vorn::wallet
