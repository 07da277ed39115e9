// What the child-process layer asks of a platform, beside the members of
// process.hpp that process_<platform>.cpp defines (Child::spawn, try_wait,
// wait_for, kill, wait and release, PipeReader::read, PipeWriter::write_all,
// make_pipe, current_process_id, ignore_sigpipe). Only the layer's own files
// include this.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace harness::platform {

using Clock = std::chrono::steady_clock;

// Closes one end of a pipe.
void close_pipe(int fd);

// The test process's own environment, as NAME=value entries.
std::vector<std::string> own_environment();

// Whether a NAME=value entry is for `name` (names compare without case on
// Windows).
bool same_variable_name(std::string_view entry, std::string_view name);

// How a drain ended: whether the deadline came first, and the error of each
// stream whose read failed.
struct Drained {
    bool timed_out = false;
    std::array<std::optional<Error>, 2> failed;
};

// Reads both pipes (either may be absent) at the same time, so that a child
// filling one is never stalled while the other is read, and hands every chunk
// to `sink` (with the index of its pipe) on the calling thread as it arrives,
// until both streams end or the deadline passes. The pipes are consumed; a
// stream whose read fails stops being read.
Drained drain(std::array<std::optional<PipeReader>, 2> pipes,
              const std::function<void(std::size_t, std::string_view)>& sink,
              std::optional<Clock::time_point> deadline);

}  // namespace harness::platform
