// The request line of the monitoring listener (see monitor_request.h).
#include "server/monitor_request.h"

monitor_target read_monitor_request(std::string_view head) {
    const std::size_t line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos || first_space == 0) return monitor_target::bad_request;
    const std::size_t second_space = line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos || second_space == first_space + 1) return monitor_target::bad_request;
    const std::string_view method = line.substr(0, first_space);
    std::string_view path = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = line.substr(second_space + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return monitor_target::bad_request;
    for (char c : method) {
        if (c < 'A' || c > 'Z') return monitor_target::bad_request;
    }
    if (path.front() != '/') return monitor_target::bad_request;
    if (method != "GET" && method != "HEAD") return monitor_target::method_not_allowed;
    path = path.substr(0, path.find('?'));
    if (path == "/metrics") return monitor_target::metrics;
    if (path == "/healthz") return monitor_target::health;
    return monitor_target::not_found;
}

std::size_t monitor_head_end(std::string_view data) {
    const std::size_t crlf = data.find("\r\n\r\n");
    const std::size_t lf = data.find("\n\n");
    const std::size_t crlf_end = crlf == std::string_view::npos ? 0 : crlf + 4;
    const std::size_t lf_end = lf == std::string_view::npos ? 0 : lf + 2;
    if (crlf_end == 0 || lf_end == 0) return crlf_end + lf_end;
    return crlf_end < lf_end ? crlf_end : lf_end;
}
