// The texts of the server's operations, without a server: the Prometheus text written by hand
// (numbers, escapes, a histogram's cumulative buckets), the causes given to store errors and
// the one-line-a-second limit of their log, and the request lines of the monitoring address.
#include <gtest/gtest.h>

#include <cmath>

#include "server/metrics_text.h"
#include "server/monitor_request.h"
#include "server/server_metrics.h"
#include "server/store_fault.h"

namespace {

TEST(MetricsText, NumbersEscapesAndHistogramsAreWrittenAsTheFormatSpellsThem) {
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {0, "0"},          {1, "1"},           {-3, "-3"},         {0.005, "0.005"},         {0.1, "0.1"},
        {2.5, "2.5"},      {1e20, "1e+20"},    {1234.5678, "1234.5678"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
        {NAN, "NaN"},
    };
    for (const auto& n : numbers) EXPECT_EQ(metric_number(n.value), n.text) << n.text;

    std::string out;
    metric_family(&out, "demo_seconds", "histogram", "A help text with a \\ and a\nline break.");
    metric_histogram(&out, "demo_seconds", {{"path", "a\"b\\c\nd"}}, {0.5, 1}, {2, 0, 3}, 4.25);
    metric_sample(&out, "demo_total", {}, std::uint64_t{18'446'744'073'709'551'615u});
    EXPECT_EQ(out,
              "# HELP demo_seconds A help text with a \\\\ and a\\nline break.\n"
              "# TYPE demo_seconds histogram\n"
              "demo_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"0.5\"} 2\n"
              "demo_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"1\"} 2\n"
              "demo_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 5\n"
              "demo_seconds_sum{path=\"a\\\"b\\\\c\\nd\"} 4.25\n"
              "demo_seconds_count{path=\"a\\\"b\\\\c\\nd\"} 5\n"
              "demo_total 18446744073709551615\n");
}

std::string cause_name(std::size_t cause) { return STORE_FAULT_CAUSES[cause]; }

TEST(StoreFault, EachErrorIsGivenItsCauseAndALineThatNamesIt) {
    const struct {
        const char* error;
        const char* backend;
        const char* cause;
        const char* line;
    } cases[] = {
        {"database or disk is full", "sqlite", "disk_full", "store: database or disk is full"},
        {"disk I/O error", "sqlite", "io_error", "store: disk I/O error"},
        {"unable to open database file", "sqlite", "io_error", "store: unable to open database file"},
        {"database is locked", "sqlite", "database_busy", "store: database is locked"},
        {"ERROR:  could not extend file \"base/16384/2619\": No space left on device", "postgresql", "disk_full",
         "store: ERROR:  could not extend file \"base/16384/2619\": No space left on device"},
        {"server closed the connection unexpectedly This probably means the server terminated abnormally",
         "postgresql", "connection_lost",
         "store: connection to PostgreSQL lost: server closed the connection unexpectedly This probably means the "
         "server terminated abnormally"},
        {"connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" failed: No such file or directory",
         "postgresql", "connection_lost",
         "store: connection to PostgreSQL lost: connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" "
         "failed: No such file or directory"},
        {"FATAL:  terminating connection due to administrator command", "postgresql", "connection_lost",
         "store: connection to PostgreSQL lost: FATAL:  terminating connection due to administrator command"},
        {"every database session is in use", "postgresql", "sessions_in_use",
         "store: every database session is in use"},
        {"ERROR:  duplicate key value violates unique constraint", "postgresql", "other",
         "store: ERROR:  duplicate key value violates unique constraint"},
        // SQLite's own words for a lost connection mean nothing of the kind.
        {"connection to server", "sqlite", "other", "store: connection to server"},
        {"", "sqlite", "other", "store: failed without saying why"},
    };
    for (const auto& c : cases) {
        const store_fault f = describe_store_fault(c.error, c.backend);
        EXPECT_EQ(cause_name(f.cause), c.cause) << c.error;
        EXPECT_EQ(f.line, c.line);
    }
}

TEST(StoreFault, EachDistinctLineIsLoggedAtMostOnceASecond) {
    using std::chrono::milliseconds;
    store_fault_log log;
    const auto t0 = std::chrono::steady_clock::now();
    const struct {
        int at_ms;
        std::string line;
        bool due;
        std::string text;  // when due
    } steps[] = {
        {0, "store: disk full", true, "store: disk full"},
        {500, "store: disk full", false, ""},
        {600, "store: lost", true, "store: lost"},  // another cause is not held back by the first
        {900, "store: disk full", false, ""},
        {1'000, "store: disk full", true, "store: disk full (and 2 more since it was last logged)"},
        {1'200, "store: lost", false, ""},
        {2'500, "store: disk full", true, "store: disk full"},
    };
    for (const auto& s : steps) {
        std::string text;
        EXPECT_EQ(store_fault_due(&log, s.line, t0 + milliseconds(s.at_ms), &text), s.due) << s.at_ms;
        if (s.due) {
            EXPECT_EQ(text, s.text) << s.at_ms;
        }
    }

    // The lines kept are bounded: one beyond them waits for a kept one to be a second old.
    store_fault_log full;
    std::string text;
    for (std::size_t i = 0; i < FAULT_LINES_KEPT; ++i) {
        EXPECT_TRUE(store_fault_due(&full, "store: cause " + std::to_string(i), t0, &text));
    }
    EXPECT_FALSE(store_fault_due(&full, "store: one more", t0 + milliseconds(999), &text));
    EXPECT_TRUE(store_fault_due(&full, "store: one more", t0 + milliseconds(1'000), &text));
    EXPECT_EQ(text, "store: one more");
}

TEST(MonitorRequest, OnlyGetOfTheTwoPathsIsServed) {
    const struct {
        const char* head;
        monitor_target target;
    } cases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", monitor_target::metrics},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", monitor_target::metrics},
        {"HEAD /healthz HTTP/1.0\n\n", monitor_target::health},
        {"GET /healthz?probe=lb HTTP/1.1\r\n\r\n", monitor_target::health},
        {"GET /metrics/ HTTP/1.0\r\n\r\n", monitor_target::not_found},
        {"GET / HTTP/1.0\r\n\r\n", monitor_target::not_found},
        {"POST /metrics HTTP/1.0\r\n\r\n", monitor_target::method_not_allowed},
        {"DELETE /healthz HTTP/1.1\r\n\r\n", monitor_target::method_not_allowed},
        {"get /metrics HTTP/1.0\r\n\r\n", monitor_target::bad_request},
        {"GET /metrics\r\n\r\n", monitor_target::bad_request},
        {"GET  /metrics HTTP/1.0\r\n\r\n", monitor_target::bad_request},
        {"GET metrics HTTP/1.0\r\n\r\n", monitor_target::bad_request},
        {"GET /metrics HTTP/2\r\n\r\n", monitor_target::bad_request},
        {"", monitor_target::bad_request},
    };
    for (const auto& c : cases) EXPECT_EQ(read_monitor_request(c.head), c.target) << c.head;

    const struct {
        const char* data;
        std::size_t end;
    } ends[] = {
        {"GET / HTTP/1.0\r\n\r\nrest", 18}, {"GET / HTTP/1.0\n\nrest", 16}, {"GET / HTTP/1.0\r\n", 0},
        {"a\n\nb\r\n\r\n", 3},             {"a\r\n\r\nb\n\n", 5},         {"", 0},
    };
    for (const auto& e : ends) EXPECT_EQ(monitor_head_end(e.data), e.end) << e.data;
}

}  // namespace
