// The Prometheus text exposition format (version 0.0.4), written by hand: the families of
// counters, gauges and histograms the server reports on its metrics address, with their HELP
// and TYPE lines, escaped label values and numbers in the format's own spelling. It knows
// nothing of what is counted; server_metrics.cpp says that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Content-Type of a reply that holds this text.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

using metric_labels = std::vector<std::pair<std::string, std::string>>;

// Appends the HELP and TYPE lines of a family. type: "counter", "gauge" or "histogram". The
// name must be a valid metric name; the help text is escaped (backslash, line break).
void metric_family(std::string* out, std::string_view name, std::string_view type, std::string_view help);

// Appends one sample line: name{labels} value. Label values are escaped (backslash, double
// quote, line break); names must be valid label names. Whole numbers are written without a
// fraction, others with up to 17 significant digits; infinities as +Inf and -Inf.
void metric_sample(std::string* out, std::string_view name, const metric_labels& labels, double value);
void metric_sample(std::string* out, std::string_view name, const metric_labels& labels, std::uint64_t value);

// Appends the samples of one histogram of the family name (whose HELP and TYPE lines went
// first): name_bucket for each upper bound, cumulative, then le="+Inf", name_sum and
// name_count. bucket_counts holds the observations in each bucket alone (not cumulative), one
// per bound and a last one for those above every bound.
void metric_histogram(std::string* out, std::string_view name, const metric_labels& labels,
                      const std::vector<double>& bounds, const std::vector<std::uint64_t>& bucket_counts, double sum);

// A number as the format spells it (see metric_sample).
std::string metric_number(double value);
