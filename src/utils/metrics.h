#pragma once
// The process-wide prometheus registry and its text exposition.
//
// Built through the prometheus API, a family of an existing name and type is
// merged (prometheus-cpp's default), so a component built twice in one process
// shares its series; a clash of types throws std::invalid_argument. The helpers
// below refuse any name that already has a series, as Python's prometheus_client
// does, so callers can tell and run without the metric.

#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace vorn::utils {

prometheus::Registry& metrics_registry();

// Every registered metric in the Prometheus text format.
std::string metrics_text();

// The full name of a metric: "<namespace>_<name>", or just name without a namespace.
std::string metric_name(std::string_view name, std::string_view ns = {});

// Register a family without labels under metric_name(name, ns) and return its one
// metric. Throw error::ValueError when the name is taken (it has a series, or is
// a family of another type) or invalid.
// A counter is exposed with a "_total" suffix (added unless present), the name
// scrapers and Python's prometheus_client use for counters.
prometheus::Counter& register_counter(std::string_view name, std::string_view help, std::string_view ns = {});
prometheus::Gauge& register_gauge(std::string_view name, std::string_view help, std::string_view ns = {});
prometheus::Histogram& register_histogram(std::string_view name, std::string_view help,
                                          const std::vector<double>& buckets, std::string_view ns = {});

}  // namespace vorn::utils
