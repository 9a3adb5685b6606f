#pragma once
// The file manager's component: the stream registry restored from the database, and the get
// flow paying and resolving through the wallet component's manager.

#include <memory>

#include "daemon/component.h"

namespace vorn::stream {
class FileManager;
class StreamManager;
class GetFlowWallet;
}  // namespace vorn::stream

namespace vorn::wallet {
class FeeConverter;
}

namespace vorn::daemon {

class FileManagerComponent final : public Component {
 public:
  explicit FileManagerComponent(ComponentManager& manager);
  ~FileManagerComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  // Null while there is no file manager.
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return file_manager_ != nullptr; }

  stream::FileManager& file_manager() const { return *file_manager_; }

 private:
  std::unique_ptr<stream::StreamManager> streams_;
  std::unique_ptr<wallet::FeeConverter> fees_;
  std::unique_ptr<stream::GetFlowWallet> wallet_;
  std::unique_ptr<stream::FileManager> file_manager_;
};

}  // namespace vorn::daemon
