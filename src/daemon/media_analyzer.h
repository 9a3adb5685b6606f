#pragma once
// Checks media files before publishing. The ffmpeg-backed analyser comes later; until
// then the service has none to report on.

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vorn::daemon {

class MediaAnalyzer {
 public:
  virtual ~MediaAnalyzer() = default;
  // The cached ffmpeg status for `status`, or nothing when there is no analyser.
  virtual std::optional<nlohmann::json> cached_status() const = 0;
};

class NullMediaAnalyzer final : public MediaAnalyzer {
 public:
  std::optional<nlohmann::json> cached_status() const override { return std::nullopt; }
};

}  // namespace vorn::daemon
