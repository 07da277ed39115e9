// The signals that ask a run to stop (posix: SIGINT and SIGTERM), taken out
// of the hands of every thread: no thread runs a handler for them; a thread
// of this object's own waits for them.
#pragma once

#include <functional>
#include <memory>

namespace harness {

class StopSignals {
public:
    // Blocks the stop signals in the calling thread, and so in every thread
    // started after it (construct it before any thread starts; a child gets
    // an empty mask and default dispositions all the same). Then starts the
    // waiting thread, which calls `on_signal` with the number of the first
    // stop signal that comes, on that thread. On Windows nothing is taken:
    // Ctrl-C ends the program as before, and every child with it.
    explicit StopSignals(std::function<void(int)> on_signal);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Ends the waiting thread (once `on_signal` has returned, when it runs)
    // and gives the signals back to the process as they were.
    ~StopSignals();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace harness
