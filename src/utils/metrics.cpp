#include "utils/metrics.h"

#include <stdexcept>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "error/errors.h"

namespace vorn::utils {

prometheus::Registry& metrics_registry() {
  static prometheus::Registry registry(prometheus::Registry::InsertBehavior::Throw);
  return registry;
}

std::string metrics_text() {
  return prometheus::TextSerializer().Serialize(metrics_registry().Collect());
}

std::string metric_name(std::string_view name, std::string_view ns) {
  std::string full;
  if (!ns.empty()) {
    full.append(ns);
    full.push_back('_');
  }
  full.append(name);
  return full;
}

namespace {
template <typename Build>
auto& register_metric(std::string full, Build build) {
  try {
    return build(full);
  } catch (const std::invalid_argument& e) {
    // The registry (duplicate name) and the family builder (bad name) both say so this way.
    throw error::ValueError("cannot register metric " + full + ": " + e.what());
  }
}
}  // namespace

prometheus::Counter& register_counter(std::string_view name, std::string_view help, std::string_view ns) {
  std::string exposed = metric_name(name, ns);
  if (!exposed.ends_with("_total")) exposed += "_total";
  return register_metric(std::move(exposed), [&](const std::string& full) -> prometheus::Counter& {
    return prometheus::BuildCounter().Name(full).Help(std::string(help)).Register(metrics_registry()).Add({});
  });
}

prometheus::Gauge& register_gauge(std::string_view name, std::string_view help, std::string_view ns) {
  return register_metric(metric_name(name, ns), [&](const std::string& full) -> prometheus::Gauge& {
    return prometheus::BuildGauge().Name(full).Help(std::string(help)).Register(metrics_registry()).Add({});
  });
}

prometheus::Histogram& register_histogram(std::string_view name, std::string_view help,
                                          const std::vector<double>& buckets, std::string_view ns) {
  return register_metric(metric_name(name, ns), [&](const std::string& full) -> prometheus::Histogram& {
    return prometheus::BuildHistogram()
        .Name(full)
        .Help(std::string(help))
        .Register(metrics_registry())
        .Add({}, prometheus::Histogram::BucketBoundaries(buckets));
  });
}

}  // namespace vorn::utils
