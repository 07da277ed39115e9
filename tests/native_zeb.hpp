// The end-to-end program as its self-checks see it: the fixtures it stands
// on, and its table of test cases.
#pragma once

#include <span>

#include "fixtures.hpp"
#include "runner.hpp"

namespace native_zeb {

// The table of test cases, in ascending name order.
std::span<const harness::TestCase* const> test_cases();
void run_test_cases(int argc, char** argv);

}  // namespace native_zeb
