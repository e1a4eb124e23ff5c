// The rhythm of the network workers: pauses between step lines, passes and ticks, and the
// time limits of connecting and receiving. The shipped program keeps these values; tests set
// them smaller so that whole exchanges and schedules run in milliseconds.
#pragma once

#include <atomic>

struct network_pacing {
    // After every step line of an exchange: none in the program, whose step lines are shown
    // without holding the exchange up; tests may slow an exchange down with it.
    std::atomic<int> step_delay_ms{0};
    std::atomic<int> download_delay_ms{2'000};    // after the download's Step 7 line
    std::atomic<int> pass_delay_ms{700};          // between two passes of the task engine
    std::atomic<int> tick_ms{1'000};              // one heartbeat tick
    std::atomic<int> connect_timeout_ms{5'000};   // one connect attempt
    std::atomic<int> receive_idle_timeout_ms{60'000};  // no data for this long ends the receiving
    std::atomic<int> server_list_refetch_ms{10'000};   // least time between two unasked list fetches
    std::atomic<int> exchange_deadline_ms{20'000};     // one whole exchange, connect attempts included
    std::atomic<int> poll_deadline_ms{12'000};         // the same for a retrieve, online or delivered check
    std::atomic<int> transfer_deadline_ms{120'000};    // the same for the update list and a download
    // After its request, every window of slow_reply_window_ms must bring slow_reply_least_bytes
    // of the reply (or its end), or the exchange is cut: a dripping server costs one window.
    std::atomic<int> slow_reply_window_ms{10'000};
    std::atomic<int> slow_reply_least_bytes{1'024};
    std::atomic<int> retry_first_ms{1'000};            // pause before the first new try of a message
    std::atomic<int> retry_longest_ms{60'000};         // the pauses double up to this
    std::atomic<int> sign_off_exchange_ms{6'000};      // the whole unregister of "Quit ZuviChat"
    std::atomic<int> sign_off_limit_ms{9'000};         // from Quit (or the close box) to the end
};

extern network_pacing g_network_pacing;

// Puts the product's values back.
void restore_product_pacing();

// Asks the task engine and the heartbeat to leave their loops at their next pause (tests; the
// program never stops them). allow_network_workers clears the request before they are started.
void stop_network_workers();
void allow_network_workers();
bool network_workers_stopping();

// Sleeps ms milliseconds, or less when the workers are asked to stop.
void pace_sleep(int ms);

// As pace_sleep, and ends as soon as done() holds (looked at every few milliseconds).
void pace_sleep_until(int ms, bool (*done)());
