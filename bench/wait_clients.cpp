// The waiting-retrieve load: N clients each holding a wait ("waitchattext") on the chat server,
// one pair of users per client, asking again as soon as a wait is answered, and sends at a given
// rate to waiting clients, through the same server or another sharing its database. Measures the
// wake delay: from the send's reply read (acknowledged) to the waiting client's reply read, on
// one monotonic clock (the server wakes the wait as the send commits, so the waiting client's
// reply can come first: such a delay counts as 0). One thread, non-blocking sockets and epoll; each request is the client's
// bytes (one connection per request, read to the server's close).
//
//   bench_wait_clients --wait-port P [--send-port P2] --clients N --users U --seconds S
//                      --rate SENDS_PER_S [--sources K] [--password PW] [--wait SECONDS]
//
// Accounts lu0 .. lu(U-1) with account numbers 1000000 + i share the password. Client k waits as
// lu(k mod U) for lu((k mod U + 1 + k div U) mod U), so the pairs differ while N < U * (U - 1).
// Prints one line of figures: waits held, sends, delays p50/p99/max in ms, errors, lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    int wait_port = 0, send_port = 0, clients = 1000, users = 2000, seconds = 20, sources = 32, wait = 25;
    double rate = 50;
    std::string password = "paced-pw";
};

enum class kind { wait, send, warm };

struct conn {
    kind what = kind::wait;
    int client = -1;  // the waiter's number, or the send's target
    std::string out;
    std::size_t sent = 0;
    std::string in;
};

std::string user(int i) { return "lu" + std::to_string(i); }
std::string acct(int i) { return std::to_string(1000000 + i); }

std::string request(int port, const std::string& body) {
    return "POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "\r\n\r\n";
}

std::string regdata(const options& o, int name, int partner) {
    return "name%3D" + user(name) + "%2Cpw%3D" + o.password + "%2Cacct%3D" + acct(name) + "%2Cchatwith%3D" +
           user(partner);
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--wait-port") o.wait_port = std::atoi(v);
        else if (a == "--send-port") o.send_port = std::atoi(v);
        else if (a == "--clients") o.clients = std::atoi(v);
        else if (a == "--users") o.users = std::atoi(v);
        else if (a == "--seconds") o.seconds = std::atoi(v);
        else if (a == "--rate") o.rate = std::atof(v);
        else if (a == "--sources") o.sources = std::atoi(v);
        else if (a == "--password") o.password = v;
        else if (a == "--wait") o.wait = std::atoi(v);
        else {
            std::fprintf(stderr, "bench_wait_clients: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.send_port == 0) o.send_port = o.wait_port;
    if (o.wait_port <= 0 || o.clients < 1 || o.users < 2 || o.clients >= o.users * (o.users - 1)) {
        std::fprintf(stderr, "bench_wait_clients: bad options\n");
        return 2;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, conn> conns;
    long errors = 0, waits_answered = 0, connect_failures = 0;
    int warm_done = 0;
    std::vector<bool> waiting(static_cast<std::size_t>(o.clients), false);
    std::vector<clock_type::time_point> waiting_since(static_cast<std::size_t>(o.clients));
    std::unordered_map<long long, clock_type::time_point> acked, received;
    std::vector<double> delays;

    auto open = [&](int port, int source, conn c) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++connect_failures;
            return false;
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000001u + static_cast<unsigned>(source % o.sources));
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(0x7f000001u);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            ++connect_failures;
            return false;
        }
        epoll_event e{};
        e.events = EPOLLOUT | EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        conns[fd] = std::move(c);
        return true;
    };
    auto start_wait = [&](int k) {
        const int r = k % o.users;
        const int s = (r + 1 + k / o.users) % o.users;
        conn c;
        c.what = kind::wait;
        c.client = k;
        c.out = request(o.wait_port, "a=waitchattext&regdata=" + regdata(o, r, s) + "&wait=" + std::to_string(o.wait));
        waiting[static_cast<std::size_t>(k)] = open(o.wait_port, k, std::move(c));
        waiting_since[static_cast<std::size_t>(k)] = clock_type::now();
    };
    auto start_send = [&](int k) {
        const int r = k % o.users;
        const int s = (r + 1 + k / o.users) % o.users;
        conn c;
        c.what = kind::send;
        c.client = k;
        c.out = request(o.send_port, "a=sendingchattext&regdata=" + regdata(o, s, r) + "&chatmsg=6a6701");
        open(o.send_port, k + 7, std::move(c));
    };
    // The other server checks each account's password once too, before the sends begin.
    auto warm = [&](int k, int port) {
        conn c;
        c.what = kind::warm;
        c.client = k;
        c.out = request(port, "a=isuseronline&regdata=name%3D" + user(k) + "%2Cpw%3D" + o.password +
                                         "%2Cacct%3D" + acct(k) + "%2Cnamechat%3D" + user((k + 1) % o.users));
        open(port, k + 3, std::move(c));
    };
    auto finished = [&](int fd, conn& c) {
        const auto now = clock_type::now();
        const std::size_t at = c.in.find("[[http_status=");
        const std::string body = at == std::string::npos ? std::string() : c.in.substr(at);
        if (c.what == kind::warm) {
            ++warm_done;
            if (body.find("Online") == std::string::npos) ++errors;
        } else if (c.what == kind::send) {
            const std::size_t id_at = body.find("]]id=");
            if (body.rfind("[[http_status=Sent", 0) == 0 && id_at != std::string::npos) {
                acked[std::atoll(body.c_str() + id_at + 5)] = now;
            } else {
                ++errors;
            }
        } else {
            ++waits_answered;
            if (body.rfind("[[http_status=Messages", 0) == 0) {
                for (std::size_t p = body.find("]]id="); p != std::string::npos; p = body.find("\r\nid=", p + 1)) {
                    received[std::atoll(body.c_str() + p + 5)] = now;
                }
            } else if (body != "[[http_status=NO]]") {
                ++errors;
            }
        }
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        const bool again = c.what == kind::wait;
        const int k = c.client;
        conns.erase(fd);
        if (again) start_wait(k);
    };

    // First each account is checked once (its first request costs the server a password hash),
    // 32 at a time, on both servers; then the waits open at 2,000 a second, so that none meets an
    // address's connection limit before the earlier ones are held; the sends begin 2 s after.
    const auto begin = clock_type::now();
    int opened = 0, warmed = 0;
    const bool two = o.send_port != o.wait_port;
    const int warm_total = two ? 2 * o.users : o.users;
    clock_type::time_point waits_begin{}, ramp_end = clock_type::time_point::max();
    auto end = clock_type::time_point::max();
    std::mt19937 random(7);
    double send_credit = 0;
    auto last = clock_type::now();
    std::vector<epoll_event> events(1024);
    while (end == clock_type::time_point::max() || clock_type::now() < end + std::chrono::seconds(2)) {
        const auto now = clock_type::now();
        while (warmed < warm_total && warmed - warm_done < 32) {
            warm(warmed % o.users, warmed < o.users ? o.wait_port : o.send_port);
            ++warmed;
        }
        if (warm_done == warm_total && waits_begin == clock_type::time_point{}) waits_begin = now;
        if (waits_begin != clock_type::time_point{}) {
            const int due = std::min(o.clients, static_cast<int>(ms(now - waits_begin) * 2) + 1);
            while (opened < due) start_wait(opened++);
            if (opened == o.clients && ramp_end == clock_type::time_point::max()) {
                ramp_end = now + std::chrono::seconds(2);
                std::fprintf(stderr, "every wait open; sending from %.0f ms\n", ms(ramp_end - begin));
                end = ramp_end + std::chrono::seconds(o.seconds);
            }
        }
        if (now - begin > std::chrono::minutes(10)) break;  // a server that never answers
        if (now >= ramp_end && now < end) {
            send_credit += o.rate * std::chrono::duration<double>(now - last).count();
            while (send_credit >= 1) {
                send_credit -= 1;
                // A client that has been waiting for a moment: its wait is held.
                for (int tries = 0; tries < 20; ++tries) {
                    const int k = static_cast<int>(random() % static_cast<unsigned>(o.clients));
                    if (waiting[static_cast<std::size_t>(k)] &&
                        now - waiting_since[static_cast<std::size_t>(k)] > std::chrono::milliseconds(200)) {
                        start_send(k);
                        break;
                    }
                }
            }
        }
        last = now;
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            conn& c = it->second;
            if (c.sent < c.out.size() && (events[static_cast<std::size_t>(i)].events & EPOLLOUT)) {
                const ssize_t w = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<std::size_t>(w);
                if (c.sent == c.out.size()) {
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = fd;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
                }
            }
            if (events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                char buffer[65536];
                for (;;) {
                    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
                    if (r > 0) {
                        c.in.append(buffer, static_cast<std::size_t>(r));
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        if (r < 0 || c.in.empty()) ++errors;
                        finished(fd, c);
                    }
                    break;
                }
            }
        }
    }
    std::size_t held = 0;
    for (const auto& [fd, c] : conns) held += c.what == kind::wait;
    long lost = 0;
    for (const auto& [id, at] : acked) {
        auto got = received.find(id);
        if (got == received.end()) {
            ++lost;
        } else {
            delays.push_back(std::max(0.0, ms(got->second - at)));
        }
    }
    std::printf("clients %d held %zu sends %zu woken %zu p50 %.1f ms p99 %.1f ms max %.1f ms errors %ld "
                "connect-failures %ld not-delivered %ld waits-answered %ld\n",
                o.clients, held, acked.size(), delays.size(), quantile(delays, 0.5), quantile(delays, 0.99),
                delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()), errors, connect_failures,
                lost, waits_answered);
    return 0;
}
