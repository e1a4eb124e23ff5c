// The clean stop on SIGINT and SIGTERM and the reload on SIGHUP (see stop_signals.h).
#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-reply must not kill the process.
    signal(SIGPIPE, SIG_IGN);
}

int wait_for_stop_signal() {
    sigset_t set = stop_set();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    return number;
}
