// The process layer of these tests: output that cannot be read is an error,
// never an empty stream.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// The scratch files of a run's standard output, once they all exist.
std::vector<fs::path> scratch_outputs(Sandbox& sandbox, const char* stem) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox.scratch(), ec))
        if (entry.path().filename().string().rfind(stem, 0) == 0) files.push_back(entry.path());
    return files;
}

// Whether `call` throws a runtime_error whose text holds `says`.
template <class Call>
::testing::AssertionResult throws_saying(Call call, const std::string& says) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        if (contains(error.what(), says)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << error.what() << "\"";
    }
    return ::testing::AssertionFailure() << "returned without an error";
}

TEST(ToolProcess, OutputThatCannotBeReadIsAnErrorNotAnEmptyStream) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps a file that a running child writes to from being removed";
#endif
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    {
        SCOPED_TRACE("background poll");
        Background poll(sandbox, {"poll", "p"});
        ASSERT_TRUE(poll_registered(sandbox, "p", poll));
        for (const auto& file : scratch_outputs(sandbox, "bg-out")) fs::remove(file);
        EXPECT_TRUE(throws_saying([&] { (void)poll.out_so_far(); }, "standard output"));
        ASSERT_EQ(sandbox.run({"stop", "p"}).exit_code, 0);
        EXPECT_TRUE(throws_saying([&] { (void)poll.wait_for(10s); }, "standard output"));
    }
    {
        SCOPED_TRACE("one-shot poll");
        std::thread remover([&] {
            // Once the waiting poll's output file exists, it goes; then a
            // message ends the poll.
            (void)eventually([&] { return !scratch_outputs(sandbox, "out").empty(); }, 10s);
            for (const auto& file : scratch_outputs(sandbox, "out")) fs::remove(file);
            (void)send(sandbox, "p", "q", "ends the poll\n");
        });
        EXPECT_TRUE(throws_saying(
            [&] {
                (void)sandbox.run({"poll", "p", "--once"});
            },
            "standard output"));
        remover.join();
    }
}

}  // namespace
}  // namespace tool_test
