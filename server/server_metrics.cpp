// The chat server's counters and their text for the metrics address (see server_metrics.h).
#include "server/server_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "server/metrics_text.h"
#include "server/password_check.h"

namespace {

template <std::size_t N>
std::size_t index_of(const std::array<const char*, N>& names, std::string_view name, std::size_t otherwise) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return i;
    }
    return otherwise;
}

std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// The copy of the request counts that the calling thread adds into.
std::size_t own_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % REQUEST_SHARDS;
    return shard;
}

// A request count summed over the copies; at() picks the counter out of one copy.
template <typename At>
std::uint64_t summed(const server_metrics& m, At at) {
    std::uint64_t n = 0;
    for (const request_counts& c : m.shards) n += load(at(c));
    return n;
}

// Open descriptors: the entries of /proc/self/fd, or, when that folder is closed to the process
// (after a change of user the kernel gives it to root), a probe of every possible descriptor.
double count_open_fds() {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        double n = 0;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        return n - 1;  // the folder's own descriptor
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    const rlim_t top = limit.rlim_cur < 1'048'576 ? limit.rlim_cur : 1'048'576;
    double n = 0;
    for (rlim_t fd = 0; fd < top; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    }
    return n;
}

}  // namespace

void count_request(server_metrics* m, std::string_view action, int http_status, std::chrono::nanoseconds took) {
    const std::size_t a = index_of(METRIC_ACTIONS, action, 0);
    std::size_t s = METRIC_STATUSES.size();
    for (std::size_t i = 0; i < METRIC_STATUSES.size(); ++i) {
        if (METRIC_STATUSES[i] == http_status) s = i;
    }
    request_counts& c = m->shards[own_shard()];
    c.requests[a][s].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t b = 0;
    while (b < DURATION_BOUNDS.size() && seconds > DURATION_BOUNDS[b]) ++b;
    c.duration_buckets[a][b].fetch_add(1, std::memory_order_relaxed);
    c.duration_sum_ns[a].fetch_add(static_cast<std::uint64_t>(took.count() > 0 ? took.count() : 0),
                                   std::memory_order_relaxed);
}

void count_refused_connection(server_metrics* m, std::string_view reason) {
    m->connections_refused[index_of(REFUSAL_REASONS, reason, REFUSAL_REASONS.size())].fetch_add(
        1, std::memory_order_relaxed);
}

process_figures read_process_figures() {
    process_figures f;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long size = 0, resident = 0;
        if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
            f.resident_bytes = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
        }
        std::fclose(statm);
    }
    f.open_fds = count_open_fds();
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return f;
}

std::string metrics_exposition(const server_metrics& m) {
    std::string out;
    out.reserve(32 * 1024);

    metric_family(&out, "zuvichat_requests_total", "counter", "Requests answered, by action and HTTP status.");
    for (std::size_t a = 0; a < METRIC_ACTIONS.size(); ++a) {
        for (std::size_t s = 0; s <= METRIC_STATUSES.size(); ++s) {
            const std::uint64_t n = summed(m, [&](const request_counts& c) -> auto& { return c.requests[a][s]; });
            if (n == 0) continue;  // a series appears once it has happened
            const std::string status = s < METRIC_STATUSES.size() ? std::to_string(METRIC_STATUSES[s]) : "other";
            metric_sample(&out, "zuvichat_requests_total", {{"action", METRIC_ACTIONS[a]}, {"status", status}}, n);
        }
    }

    metric_family(&out, "zuvichat_request_duration_seconds", "histogram",
                  "Time from a request's whole body to its reply, by action.");
    const std::vector<double> bounds(DURATION_BOUNDS.begin(), DURATION_BOUNDS.end());
    for (std::size_t a = 0; a < METRIC_ACTIONS.size(); ++a) {
        std::vector<std::uint64_t> buckets;
        std::uint64_t total = 0;
        for (std::size_t b = 0; b <= DURATION_BOUNDS.size(); ++b) {
            buckets.push_back(summed(m, [&](const request_counts& c) -> auto& { return c.duration_buckets[a][b]; }));
            total += buckets.back();
        }
        if (total == 0) continue;
        const std::uint64_t sum_ns = summed(m, [&](const request_counts& c) -> auto& { return c.duration_sum_ns[a]; });
        metric_histogram(&out, "zuvichat_request_duration_seconds", {{"action", METRIC_ACTIONS[a]}}, bounds, buckets,
                         static_cast<double>(sum_ns) / 1e9);
    }

    metric_family(&out, "zuvichat_connections_open", "gauge", "Client connections open now.");
    metric_sample(&out, "zuvichat_connections_open", {},
                  static_cast<double>(m.connections_open.load(std::memory_order_relaxed)));
    metric_family(&out, "zuvichat_connections_refused_total", "counter",
                  "Connections or requests the listener refused without an action's answer, by reason.");
    for (std::size_t r = 0; r <= REFUSAL_REASONS.size(); ++r) {
        metric_sample(&out, "zuvichat_connections_refused_total",
                      {{"reason", r < REFUSAL_REASONS.size() ? REFUSAL_REASONS[r] : "other"}},
                      load(m.connections_refused[r]));
    }

    metric_family(&out, "zuvichat_password_checks_total", "counter", "Argon2id password checks begun.");
    metric_sample(&out, "zuvichat_password_checks_total", {}, password_hash_checks());
    metric_family(&out, "zuvichat_password_checks_waiting", "gauge",
                  "Password checks waiting for one of the check slots.");
    metric_sample(&out, "zuvichat_password_checks_waiting", {}, static_cast<double>(password_hash_checks_waiting()));

    metric_family(&out, "zuvichat_store_errors_total", "counter", "Failed database work, by cause.");
    for (std::size_t c = 0; c < STORE_FAULT_CAUSES.size(); ++c) {
        metric_sample(&out, "zuvichat_store_errors_total", {{"cause", STORE_FAULT_CAUSES[c]}}, load(m.store_errors[c]));
    }

    const struct {
        const char* name;
        const char* help;
        const std::atomic<std::uint64_t>& value;
    } messages[] = {
        {"zuvichat_messages_queued_total", "Chat messages accepted and queued for their recipient.",
         m.messages_queued},
        {"zuvichat_messages_delivered_total", "Chat messages whose recipient provably read the whole reply.",
         m.messages_delivered},
        {"zuvichat_messages_released_total",
         "Chat messages handed out but not provably read, queued again for the next retrieve.", m.messages_released},
    };
    for (const auto& c : messages) {
        metric_family(&out, c.name, "counter", c.help);
        metric_sample(&out, c.name, {}, load(c.value));
    }

    const process_figures p = read_process_figures();
    const struct {
        const char* name;
        const char* type;
        const char* help;
        double value;
    } process[] = {
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident_bytes},
        {"process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds},
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpu_seconds},
    };
    for (const auto& f : process) {
        if (f.value < 0) continue;
        metric_family(&out, f.name, f.type, f.help);
        metric_sample(&out, f.name, {}, f.value);
    }
    return out;
}
