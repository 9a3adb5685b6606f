#pragma once
// Headers from the wallet servers, for header synchronisation: each call retried across
// time-outs and reconnections by the client's retry rule.

#include <string>

#include "utils/async_fwd.h"
#include "wallet/header_sync.h"

namespace vorn::wallet::rpc {
class Network;
}

namespace vorn::wallet {

class NetworkHeaderSource final : public HeaderSource {
 public:
  explicit NetworkHeaderSource(rpc::Network& network) : network_(network) {}

  utils::Awaitable<std::string> get_headers_hex(int height, int count) override;
  utils::Awaitable<std::string> get_chunk_base64(int start) override;

 private:
  rpc::Network& network_;
};

}  // namespace vorn::wallet
