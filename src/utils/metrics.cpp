/*
 * Holds the process-wide prometheus registry, renders it as text, and registers counters, gauges
 * and histograms without labels under namespaced names. Each register_* call builds the full name
 * and then goes through register_metric. register_metric serializes registrations, refuses a
 * family that already holds a series, and converts std::invalid_argument from prometheus-cpp into
 * error::ValueError.
 */
#include "utils/metrics.h"

#include <mutex>
#include <stdexcept>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "error/errors.h"

namespace vorn::utils {

prometheus::Registry& metrics_registry() {
  // Built on the first call and shared by every register_* call and by metrics_text().
  static prometheus::Registry registry;
  return registry;
}

std::string metrics_text() {
  return prometheus::TextSerializer().Serialize(metrics_registry().Collect());
}

// Example: name "hits" with ns "daemon" gives "daemon_hits"; an empty ns gives "hits".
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
std::mutex registration_mutex;

// A new family holding one series without labels, or error::ValueError.
template <typename T, typename Build, typename... Args>
T& register_metric(const std::string& full, Build build, Args&&... args) {
  // Holding the lock across the check and the Add stops two registrations of the same name from
  // both seeing an empty family and both adding a series.
  std::lock_guard lock(registration_mutex);
  try {
    prometheus::Family<T>& family = build.Name(full).Register(metrics_registry());
    // The registry hands back an existing family of that name: taken if it has any series.
    if (!family.Collect().empty()) throw std::invalid_argument("Family name already registered");
    return family.Add({}, std::forward<Args>(args)...);
  } catch (const std::invalid_argument& e) {
    // Type clashes, bad names and bad buckets are all reported this way.
    throw error::ValueError("cannot register metric " + full + ": " + e.what());
  }
}
}  // namespace

prometheus::Counter& register_counter(std::string_view name, std::string_view help, std::string_view ns) {
  std::string exposed = metric_name(name, ns);
  // Example: "x_cache_hit_count" in ns "daemon_cache" becomes
  // "daemon_cache_x_cache_hit_count_total"; a name that already ends in "_total" is left
  // unchanged.
  if (!exposed.ends_with("_total")) exposed += "_total";
  return register_metric<prometheus::Counter>(exposed, prometheus::BuildCounter().Help(std::string(help)));
}

prometheus::Gauge& register_gauge(std::string_view name, std::string_view help, std::string_view ns) {
  return register_metric<prometheus::Gauge>(metric_name(name, ns), prometheus::BuildGauge().Help(std::string(help)));
}

prometheus::Histogram& register_histogram(std::string_view name, std::string_view help,
                                          const std::vector<double>& buckets, std::string_view ns) {
  return register_metric<prometheus::Histogram>(metric_name(name, ns),
                                                prometheus::BuildHistogram().Help(std::string(help)),
                                                prometheus::Histogram::BucketBoundaries(buckets));
}

}  // namespace vorn::utils
