#pragma once
// The signals that end the agent and its starter in order (SIGTERM, SIGINT,
// SIGHUP): blocked in the calling thread, and so in every thread made after
// it, and taken only by a thread that waits for them with sigwait.

#include <pthread.h>
#include <signal.h>

namespace quillon {

inline sigset_t blockEndSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace quillon
