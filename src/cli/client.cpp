#include "cli/client.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "utils/http_client.h"
#include "utils/log.h"

namespace vorn::cli {

void send_and_print(const conf::CLIConfig& conf, const std::string& method, const nlohmann::json& params) {
  utils::HttpRequest request;
  request.method = "GET";
  request.url = conf.api_connection_url();
  request.timeout = 0;  // commands such as `get` may take as long as they take
  request.json({{"method", method}, {"params", params}});
  utils::HttpResponse response;
  try {
    response = utils::http_request_blocking(request);
  } catch (const utils::HttpError&) {
    std::cout << "Could not connect to daemon. Are you sure it's running?" << std::endl;
    return;
  }
  // Keys stay in the order the service sent them.
  auto answer = nlohmann::ordered_json::parse(response.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    std::cerr << "Could not process response from server: " << response.body.substr(0, 1000) << std::endl;
    return;
  }
  const char* key = answer.contains("result") ? "result" : answer.contains("error") ? "error" : nullptr;
  if (!key) {
    std::cerr << "Could not process response from server: " << response.body.substr(0, 1000) << std::endl;
    return;
  }
  std::cout << answer[key].dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
}

}  // namespace vorn::cli
