#include <gtest/gtest.h>

#include "process.hpp"

int main(int argc, char** argv) {
    // As in the end-to-end program: a write into a pipe whose reader has
    // gone must fail with EPIPE, not end the test process.
    harness::ignore_sigpipe();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
