// Tests of the /proc/<pid>/stat reader: the text's form, and live processes
// where the system has /proc.
#ifdef __linux__
#include <sys/prctl.h>
#include <unistd.h>
#endif
// Platform headers first.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "proc_stat.hpp"

namespace {

// The fields after the name up to stime, with utime 41 and stime 42.
std::string stat_line(const std::string& head) {
    return head + " 1 2 0 -1 4194560 100 0 0 0 41 42 0 0 20 0 1 0 12345 1000 10\n";
}

struct ParseCase {
    const char* what;
    std::string text;
    std::optional<harness::ProcStat> expected;
};

harness::ProcStat stat_of(long pid, std::string comm, char state, long parent) {
    return harness::ProcStat{pid, std::move(comm), state, parent, 41, 42};
}

class ParseProcStat : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseProcStat, TakesTheNameUpToTheLastParenthesis) {
    const ParseCase& c = GetParam();
    const std::optional<harness::ProcStat> got = harness::parse_proc_stat(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) return;
    EXPECT_EQ(got->pid, c.expected->pid) << c.what;
    EXPECT_EQ(got->comm, c.expected->comm) << c.what;
    EXPECT_EQ(got->state, c.expected->state) << c.what;
    EXPECT_EQ(got->parent, c.expected->parent) << c.what;
    EXPECT_EQ(got->user_ticks, c.expected->user_ticks) << c.what;
    EXPECT_EQ(got->system_ticks, c.expected->system_ticks) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseProcStat,
    testing::Values(
        ParseCase{"plain", stat_line("1234 (zeb) S 77"), stat_of(1234, "zeb", 'S', 77)},
        ParseCase{"name with spaces", stat_line("9 (Web Content) R 1"),
                  stat_of(9, "Web Content", 'R', 1)},
        // A first-')' reader would take state 'R' and parent 9 from the name.
        ParseCase{"name holding ') R 9 ('", stat_line("31 (a) R 9 (b) Z 3"),
                  stat_of(31, "a) R 9 (b", 'Z', 3)},
        ParseCase{"name of parentheses only", stat_line("5 ()) D 2"), stat_of(5, ")", 'D', 2)},
        ParseCase{"empty name", stat_line("6 () T 2"), stat_of(6, "", 'T', 2)},
        ParseCase{"no line end", "8 (zeb) Z 4 1 2 0 -1 0 0 0 0 0 41 42", stat_of(8, "zeb", 'Z', 4)},
        ParseCase{"empty text", "", std::nullopt},
        ParseCase{"cut inside the name", "1234 (ze", std::nullopt},
        ParseCase{"cut after the state", "1234 (zeb) S", std::nullopt},
        ParseCase{"cut before stime", "1234 (zeb) S 1 2 3 0 -1 0 0 0 0 0 41", std::nullopt},
        ParseCase{"pid not a number", stat_line("x12 (zeb) S 1"), std::nullopt},
        ParseCase{"state of two letters", stat_line("12 (zeb) SS 1"), std::nullopt},
        ParseCase{"parent not a number", stat_line("12 (zeb) S one"), std::nullopt}));

#ifdef __linux__

// The test process under a name of its own for the life of the object.
class ProcessName {
public:
    explicit ProcessName(const char* name) {
        (void)::prctl(PR_GET_NAME, saved_);
        (void)::prctl(PR_SET_NAME, name);
    }
    ~ProcessName() { (void)::prctl(PR_SET_NAME, saved_); }
    ProcessName(const ProcessName&) = delete;
    ProcessName& operator=(const ProcessName&) = delete;

private:
    char saved_[17] = {};
};

TEST(ReadProcStat, ReadsTheTestProcessUnderANameThatHoldsAParenthesis) {
    const ProcessName name("t) Z 1 (x");
    const std::optional<harness::ProcStat> stat = harness::read_proc_stat(::getpid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, ::getpid());
    EXPECT_EQ(stat->comm, "t) Z 1 (x");
    EXPECT_EQ(stat->state, 'R');  // it reads its own file while it runs
    EXPECT_EQ(stat->parent, ::getppid());
}

TEST(ReadProcStat, CountsTheCpuTimeSpent) {
    const std::optional<harness::ProcStat> before = harness::read_proc_stat(::getpid());
    ASSERT_TRUE(before.has_value());
    // 200 ms of CPU time is some 20 ticks at the usual 100 a second.
    const std::clock_t start = std::clock();
    volatile unsigned long spin = 0;
    while (std::clock() - start < CLOCKS_PER_SEC / 5) spin = spin + 1;
    const std::optional<harness::ProcStat> after = harness::read_proc_stat(::getpid());
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->user_ticks + after->system_ticks, before->user_ticks + before->system_ticks);
}

TEST(ReadProcStat, NothingForAPidThatNoProcessHas) {
    // Above the largest pid Linux hands out (4194304).
    EXPECT_FALSE(harness::read_proc_stat(4'194'305).has_value());
}

#endif

}  // namespace
