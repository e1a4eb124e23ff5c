// The Prometheus text exposition format, written by hand (see metrics_text.h).
#include "server/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void append_escaped(std::string* out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\') {
            *out += "\\\\";
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '"' && quotes) {
            *out += "\\\"";
        } else {
            *out += c;
        }
    }
}

void append_labels(std::string* out, const metric_labels& labels) {
    if (labels.empty()) return;
    *out += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first) *out += ',';
        first = false;
        *out += name;
        *out += "=\"";
        append_escaped(out, value, true);
        *out += '"';
    }
    *out += '}';
}

}  // namespace

std::string metric_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // The shortest of 15, 16 or 17 digits that reads back as the same number (0.005, not
    // 0.0050000000000000001).
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

void metric_family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    append_escaped(out, help, false);
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void metric_sample(std::string* out, std::string_view name, const metric_labels& labels, double value) {
    *out += name;
    append_labels(out, labels);
    *out += ' ';
    *out += metric_number(value);
    *out += '\n';
}

void metric_sample(std::string* out, std::string_view name, const metric_labels& labels, std::uint64_t value) {
    *out += name;
    append_labels(out, labels);
    *out += ' ';
    *out += std::to_string(value);
    *out += '\n';
}

void metric_histogram(std::string* out, std::string_view name, const metric_labels& labels,
                      const std::vector<double>& bounds, const std::vector<std::uint64_t>& bucket_counts, double sum) {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += i < bucket_counts.size() ? bucket_counts[i] : 0;
        metric_labels with_bound = labels;
        with_bound.emplace_back("le", i < bounds.size() ? metric_number(bounds[i]) : "+Inf");
        metric_sample(out, bucket, with_bound, cumulative);
    }
    metric_sample(out, std::string(name) + "_sum", labels, sum);
    metric_sample(out, std::string(name) + "_count", labels, cumulative);
}
