// The stop signals on Windows: none are taken. Ctrl-C ends the program as it
// always did, and the job that holds every child ends them with it.
#include "stop_signals.hpp"

namespace harness {

struct StopSignals::State {};

StopSignals::StopSignals(std::function<void(int)> /*on_signal*/) {}

StopSignals::~StopSignals() = default;

}  // namespace harness
