#pragma once
// The process-wide prometheus registry and its text exposition.
//
// The registry refuses a second family of an existing name (as Python's
// prometheus_client does): building one through the prometheus API throws
// std::invalid_argument, the helpers below throw error::ValueError.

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
// metric. Throw error::ValueError when the name is taken or invalid.
// A counter is exposed with a "_total" suffix (added unless present), the name
// scrapers and Python's prometheus_client use for counters.
prometheus::Counter& register_counter(std::string_view name, std::string_view help, std::string_view ns = {});
prometheus::Gauge& register_gauge(std::string_view name, std::string_view help, std::string_view ns = {});
prometheus::Histogram& register_histogram(std::string_view name, std::string_view help,
                                          const std::vector<double>& buckets, std::string_view ns = {});

}  // namespace vorn::utils
