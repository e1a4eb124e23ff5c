// The figures of a paced load run (see load_figures.h).
#include "bench/paced/load_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* MARKUP = "[[http_status=";

// The number after "Name:" on the line that starts with it, or -1 when there is none.
long long field_value(const std::string& text, const std::string& name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, name.size(), name) == 0) {
            const std::string rest = text.substr(at + name.size(), end - at - name.size());
            char* stop = nullptr;
            const long long value = std::strtoll(rest.c_str(), &stop, 10);
            return stop == rest.c_str() ? -1 : value;
        }
        at = end + 1;
    }
    return -1;
}

}  // namespace

const char* outcome_name(outcome kind) {
    switch (kind) {
        case outcome::ok: return "ok";
        case outcome::connect_refused: return "refused";
        case outcome::connect_timeout: return "connect-timeout";
        case outcome::connect_other: return "connect-other";
        case outcome::no_socket: return "no-socket";
        case outcome::reset: return "reset";
        case outcome::reply_timeout: return "timeout";
        case outcome::closed_empty: return "closed-empty";
        case outcome::status_503: return "503";
        case outcome::status_429: return "429";
        case outcome::status_other: return "other-status";
        case outcome::refused: return "fail-status";
        case outcome::bad_reply: return "bad-reply";
        case outcome::unfinished: return "unfinished";
        case outcome::count_: break;
    }
    return "?";
}

outcome classify_reply(const std::string& reply, bool* delivered) {
    *delivered = false;
    if (reply.empty()) return outcome::closed_empty;
    // "HTTP/1.x SSS": the client itself never looks at the status, but a server that turns
    // requests away says so here.
    if (reply.compare(0, 5, "HTTP/") != 0) return outcome::status_other;
    const std::size_t space = reply.find(' ');
    if (space == std::string::npos || space > 8 || reply.size() < space + 4) return outcome::status_other;
    const std::string status = reply.substr(space + 1, 3);
    if (status == "503") return outcome::status_503;
    if (status == "429") return outcome::status_429;
    if (status != "200") return outcome::status_other;
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return outcome::bad_reply;
    const std::size_t markup = reply.find(MARKUP, head_end);
    if (markup == std::string::npos) return outcome::bad_reply;
    const std::size_t word = markup + std::char_traits<char>::length(MARKUP);
    if (reply.find("]]", word) == std::string::npos) return outcome::bad_reply;
    if (reply.compare(word, 4, "Fail") == 0) return outcome::refused;
    *delivered = reply.compare(word, 5, "YES]]") == 0;
    return outcome::ok;
}

void load_tally::merge(const load_tally& other) {
    for (int i = 0; i < OUTCOME_COUNT; ++i) outcomes[i] += other.outcomes[i];
    delay_us.insert(delay_us.end(), other.delay_us.begin(), other.delay_us.end());
    connect_us.insert(connect_us.end(), other.connect_us.begin(), other.connect_us.end());
    delivered += other.delivered;
    sends_acknowledged += other.sends_acknowledged;
    if (ok_by_server.size() < other.ok_by_server.size()) ok_by_server.resize(other.ok_by_server.size(), 0);
    for (std::size_t i = 0; i < other.ok_by_server.size(); ++i) ok_by_server[i] += other.ok_by_server[i];
}

long long load_tally::errors() const {
    long long sum = 0;
    for (int i = 1; i < OUTCOME_COUNT; ++i) sum += outcomes[i];
    return sum;
}

std::uint32_t percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    double rank = std::ceil(fraction * static_cast<double>(values.size()));
    std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::uint32_t largest(const std::vector<std::uint32_t>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

bool parse_proc_status(const std::string& text, long long* rss_kb, long long* threads) {
    const long long rss = field_value(text, "VmRSS:");
    const long long count = field_value(text, "Threads:");
    if (rss < 0 || count < 0) return false;
    *rss_kb = rss;
    *threads = count;
    return true;
}

bool sample_processes(const std::vector<int>& pids, long long* rss_kb, long long* threads) {
    long long rss_sum = 0;
    long long thread_sum = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        if (!in) return false;
        std::stringstream text;
        text << in.rdbuf();
        long long rss = 0;
        long long count = 0;
        if (!parse_proc_status(text.str(), &rss, &count)) return false;
        rss_sum += rss;
        thread_sum += count;
    }
    *rss_kb = rss_sum;
    *threads = thread_sum;
    return true;
}
