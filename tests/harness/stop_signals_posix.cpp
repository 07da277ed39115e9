// The stop signals on posix: blocked with pthread_sigmask, taken by a thread
// of our own with sigwait.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

#include "stop_signals.hpp"

namespace harness {

struct StopSignals::State {
    sigset_t stop_set{};
    sigset_t old_mask{};
    std::function<void(int)> on_signal;
    std::atomic<bool> quitting{false};
    std::atomic<bool> ended{false};
    std::thread waiter;
};

StopSignals::StopSignals(std::function<void(int)> on_signal) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.on_signal = std::move(on_signal);
    sigemptyset(&state.stop_set);
    sigaddset(&state.stop_set, SIGINT);
    sigaddset(&state.stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &state.stop_set, &state.old_mask);
    state.waiter = std::thread([&state] {
        int signal = 0;
        while (sigwait(&state.stop_set, &signal) != 0) {
        }
        if (!state.quitting) state.on_signal(signal);
        state.ended = true;
    });
}

StopSignals::~StopSignals() {
    State& state = *state_;
    state.quitting = true;
    // Wakes the waiter with a signal meant for it alone, which it takes with
    // sigwait and ignores (blocked in every thread, it ends none); one that
    // has taken a real signal already is not woken.
    if (!state.ended)
        pthread_kill(state.waiter.native_handle(),  // NOLINT(bugprone-bad-signal-to-kill-thread)
                     SIGTERM);
    state.waiter.join();
    pthread_sigmask(SIG_SETMASK, &state.old_mask, nullptr);
}

}  // namespace harness
