// Bounded waits on a child and the process's own id (Win32).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "process.hpp"

namespace harness {

namespace {

// What the two reader threads collect; shared with them, so that a thread
// still blocked when the wait gives up writes into nothing that is gone.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes[2];
    std::optional<Error> failed[2];
    int open = 0;  // streams not yet at their end
};

void collect(std::shared_ptr<Collected> state, PipeReader pipe, int which) {
    char buffer[8192];
    for (;;) {
        Expected<std::size_t> got = pipe.read(buffer, sizeof buffer);
        const std::lock_guard lock(state->mutex);
        if (!got.ok()) state->failed[which] = got.error();
        if (!got.ok() || got.value() == 0) {
            --state->open;
            state->changed.notify_all();
            return;
        }
        state->bytes[which].append(buffer, got.value());
    }
}

}  // namespace

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::GetCurrentProcessId());
}

Expected<TimedOutput> Child::wait_with_output_for(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + limit;
    if (std::optional<PipeWriter> input = take_stdin()) input->close();
    auto state = std::make_shared<Collected>();
    std::optional<PipeReader> streams[2] = {take_stdout(), take_stderr()};
    for (int i = 0; i < 2; ++i) {
        if (!streams[i]) continue;
        ++state->open;
        std::thread(collect, state, std::move(*streams[i]), i).detach();
    }

    TimedOutput waited;
    const auto take_output = [&] {
        const std::lock_guard lock(state->mutex);
        for (int i = 0; i < 2; ++i)
            if (state->failed[i]) fail_generic(*state->failed[i]);
        waited.result.stdout_bytes = state->bytes[0];
        waited.result.stderr_bytes = state->bytes[1];
    };
    {
        std::unique_lock lock(state->mutex);
        waited.timed_out =
            !state->changed.wait_until(lock, deadline, [&] { return state->open == 0; });
    }
    if (!waited.timed_out) {
        // Both streams ended; the child may still be running until the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const DWORD ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (::WaitForSingleObject(static_cast<HANDLE>(process_handle_), ms) == WAIT_OBJECT_0) {
            Expected<ExitStatus> status = wait();
            if (!status.ok()) return status.error();
            waited.result.status = status.value();
            take_output();
            return waited;
        }
        waited.timed_out = true;
    }
    (void)kill();
    Expected<ExitStatus> status = wait();
    if (status.ok()) waited.result.status = status.value();
    {
        // With the child gone its pipes end, unless something it started
        // still holds them: then what was read so far is the result.
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, std::chrono::seconds(1), [&] { return state->open == 0; });
    }
    take_output();
    return waited;
}

}  // namespace harness
