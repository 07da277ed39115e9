// Messages and the waiting poll: wake-ups, bytes, many senders, one reader,
// the escape of header-like body lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// What went wrong on sender threads, where a test cannot fail or throw.
class SenderErrors {
public:
    // guard runs body and records any std::exception it throws. An exception escaping a
    // std::thread would call std::terminate and end the whole test binary.
    template <class Body>
    void guard(Body body) {
        try {
            body();
        } catch (const std::exception& error) {
            add(error.what());
        }
    }
    void add(const std::string& what) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // count_ counts every error, but only the first text is kept (count_++ == 0 holds once),
        // so a report shows the first failure and how many followed.
        if (count_++ == 0) first_ = what;
    }
    // Reads take the lock too, so a count taken while senders still run is consistent.
    [[nodiscard]] int count() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }
    [[nodiscard]] std::string first() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return first_;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    std::string first_;
};

// A waiting single-shot poll must not wake for a deferred message alone. A normal message must
// wake it, and that one wake-up prints both messages in the order they were sent.
TEST(Poll, NormalSendWakesWaitingPollButDeferredAloneDoesNot) {
    Sandbox sandbox;
    setup_perch(sandbox, "sleeper");
    Background poll(sandbox, {"poll", "sleeper", "--once"});
    // poll_registered waits until the poll has registered, so list already reports it as ACTIVE.
    ASSERT_TRUE(poll_registered(sandbox, "sleeper", poll));
    EXPECT_TRUE(contains(sandbox.run({"list"}).err, "ACTIVE:sleeper"));

    // The pause lets the deferred send land while the poll is waiting rather than while it is
    // starting up.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(send(sandbox, "sleeper", "early", "deferred body\n", true).exit_code, 0);
    // For 1.5 seconds a --once poll that was woken would have exited; it must still be running and
    // must have printed nothing.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(poll.running()) << "a deferred message woke the poll";
    EXPECT_EQ(poll.out_so_far(), "");

    ASSERT_EQ(send(sandbox, "sleeper", "late", "normal body").exit_code, 0);
    // How fast the wake-up comes is measured by scripts/bench-poll, not here.
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result) << "a normal message did not wake the poll";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "__REPLY_TO__:early\ndeferred body\n__REPLY_TO__:late\nnormal body\n");
    EXPECT_TRUE(pending_bodies(sandbox, "sleeper").empty());
}

// What a message carries survives byte for byte: empty, invalid UTF-8, 16 MiB.
TEST(Poll, BodiesArriveByteExact) {
    // Each byte is (i × 131) mod 251, values 0 to 250 including NUL. Since 251 is prime and not a
    // power of two, a dropped or shifted chunk changes the bytes that follow it. The last byte is
    // a line feed so the body prints unchanged.
    std::string big(16u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    big.back() = '\n';
    struct Case {
        const char* name;
        std::string body;
        std::string printed;
    } cases[] = {
        {"empty", "", ""},
        {"invalid UTF-8", "\xff\xfe\xc0\x80 \xed\xa0\x80\n", "\xff\xfe\xc0\x80 \xed\xa0\x80\n"},
        {"no final line feed", "abc", "abc\n"},
        {"16 MiB", big, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "bytes");
        ASSERT_EQ(send(sandbox, "bytes", "src", c.body).exit_code, 0);
        auto result = sandbox.run({"poll", "bytes", "--once"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // ASSERT_TRUE on the comparison keeps a 16 MiB mismatch from being dumped; only the
        // printed size is reported.
        ASSERT_TRUE(result.out == "__REPLY_TO__:src\n" + c.printed)
            << "printed " << result.out.size() << " bytes";
    }
}

// Twenty sender threads each send 100 messages to one poll running without --once: 2,000 messages,
// each of which must come out exactly once and whole.
TEST(Poll, TwentySendersDrainedOnceEachAndWhole) {
    Sandbox sandbox;
    setup_perch(sandbox, "sink");
    Background poll(sandbox, {"poll", "sink"});
    constexpr int kSenders = 20, kEach = 100;
    // The prefix makes each (s, m) body unique; the padding of (s × 37 + m × 11) mod 900 x's
    // varies sizes. For example s = 1, m = 2 gives 59 x's, so short and long writes interleave.
    auto body_of = [](int s, int m) {
        return "sender " + std::to_string(s) + " message " + std::to_string(m) + " " +
               std::string(static_cast<std::size_t>((s * 37 + m * 11) % 900), 'x') + "\n";
    };
    SenderErrors errors;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            errors.guard([&] {
                for (int m = 0; m < kEach; ++m) {
                    auto result = send(sandbox, "sink", "s" + std::to_string(s), body_of(s, m));
                    // A failed send is recorded rather than asserted, because a failure on this
                    // thread would not stop the test.
                    if (result.exit_code != 0) errors.add("send failed: " + result.err);
                }
            });
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(errors.count(), 0) << errors.first();
    // The test waits for the inbox to drain before stopping, so stop never ends the poll with
    // messages still pending.
    ASSERT_TRUE(eventually([&] { return pending_bodies(sandbox, "sink").empty(); }, 10s));
    ASSERT_EQ(sandbox.run({"stop", "sink"}).exit_code, 0);
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "stop did not end the poll";
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(contains(result->err, "STOPPED:sink"));

    // Messages are counted by body. A map of exactly 2,000 keys, each of them expected with count
    // 1, rules out lost, torn, duplicated or extra messages.
    std::map<std::string, int> seen;
    for (const auto& printed : split_poll_output(result->out)) ++seen[printed.body];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
    for (int s = 0; s < kSenders; ++s) {
        for (int m = 0; m < kEach; ++m) {
            auto it = seen.find(body_of(s, m));
            ASSERT_TRUE(it != seen.end()) << "lost or torn: sender " << s << " message " << m;
            EXPECT_EQ(it->second, 1) << "sender " << s << " message " << m;
        }
    }
}

// stop --all lands while 16 threads are still sending. Every one of the 480 messages must then be
// either printed by the poll or left pending, exactly once.
TEST(Poll, StopAllRacingSendersLosesNothing) {
    Sandbox sandbox;
    setup_perch(sandbox, "racer");
    Background poll(sandbox, {"poll", "racer"});
    ASSERT_TRUE(poll_registered(sandbox, "racer", poll));
    constexpr int kSenders = 16, kEach = 30;
    SenderErrors errors;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            errors.guard([&] {
                // Send exit codes are not checked here; a send that delivered nothing shows up
                // below as a count of zero.
                for (int m = 0; m < kEach; ++m)
                    send(sandbox, "racer", "r", std::to_string(s) + "/" + std::to_string(m) + "\n");
            });
        });
    }
    // The pause lets some sends land before the stop, so the stop races the sends still under way.
    std::this_thread::sleep_for(100ms);
    auto stopped = sandbox.run({"stop", "--all"});
    EXPECT_TRUE(contains(stopped.err, "STOPPED:all"));
    for (auto& t : senders) t.join();
    ASSERT_EQ(errors.count(), 0) << errors.first();
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "stop --all did not end the poll";
    EXPECT_EQ(result->exit_code, 0);

    // Printed and still-pending bodies go into one multiset, so a message found in both places
    // counts twice and fails.
    std::multiset<std::string> all;
    for (const auto& printed : split_poll_output(result->out)) all.insert(printed.body);
    for (const auto& body : pending_bodies(sandbox, "racer")) all.insert(body);
    for (int s = 0; s < kSenders; ++s) {
        for (int m = 0; m < kEach; ++m)
            EXPECT_EQ(all.count(std::to_string(s) + "/" + std::to_string(m) + "\n"), 1u)
                << s << "/" << m;
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kSenders * kEach));
}

TEST(Poll, StaleStopMarkerDoesNotEndANewPoll) {
    Sandbox sandbox;
    setup_perch(sandbox, "restart");
    // A stop with no poll running exits 0 and leaves its marker behind for the new poll to meet.
    ASSERT_EQ(sandbox.run({"stop", "restart"}).exit_code, 0);
    // A process's start is known to a clock tick (10 ms): a stop less than
    // that before a poll starts may count for it.
    std::this_thread::sleep_for(50ms);
    Background poll(sandbox, {"poll", "restart", "--once"});
    ASSERT_TRUE(poll_registered(sandbox, "restart", poll));
    // The poll still running after registering shows the old marker did not end it.
    ASSERT_TRUE(poll.running()) << poll.err_so_far();
    ASSERT_EQ(send(sandbox, "restart", "x", "wake\n").exit_code, 0);
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "__REPLY_TO__:x\nwake\n");
}

// While one poll holds the perch, a second poll exits 1 saying so, and the first keeps running.
TEST(Poll, SecondPollOnOnePerchIsRefused) {
    Sandbox sandbox;
    setup_perch(sandbox, "single");
    Background first(sandbox, {"poll", "single"});
    ASSERT_TRUE(poll_registered(sandbox, "single", first));
    auto second = sandbox.run({"poll", "single", "--once"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(contains(second.err, "another poll")) << second.err;
    EXPECT_TRUE(first.running());
}

// A file held open by another process while the test runs, as an editor, a
// backup or a virus scanner would hold one. On Windows `share_delete` says
// whether it lets the file be removed meanwhile.
class HeldOpen {
public:
    // On Windows, read and write are always shared so the tool can still open and read the file;
    // delete is shared only when asked. On POSIX the flag is ignored.
    HeldOpen(const fs::path& file, bool share_delete) {
#ifdef _WIN32
        handle_ = ::CreateFileW(
            file.c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0), nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        (void)share_delete;
        // O_CLOEXEC keeps tool processes started by the test from inheriting the descriptor, which
        // would keep the file open after reset.
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    // Copying is deleted so the handle or descriptor is closed exactly once.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    // This is false when the open failed, such as when the file was already gone.
    [[nodiscard]] bool ok() const {
#ifdef _WIN32
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return fd_ >= 0;
#endif
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// A message that another process holds open while a poll prints it is
// printed once, and leaves the inbox once that process lets go of it.
TEST(Poll, MessageHeldOpenElsewhereIsPrintedOnce) {
    // Both sharing modes are tried; on POSIX they behave the same.
    for (const bool share_delete : {true, false}) {
        SCOPED_TRACE(share_delete ? "held, removal shared" : "held, removal not shared");
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        ASSERT_EQ(send(sandbox, "p", "q", "held\n").exit_code, 0);
        const auto names = inbox_files(sandbox, "p");
        ASSERT_EQ(names.size(), 1u);
        const std::string once = "__REPLY_TO__:q\nheld\n";
        // The optional lets the test release the file partway through with reset, while the
        // sandbox and poll live on.
        std::optional<HeldOpen> held(std::in_place, inbox_of(sandbox, "p") / names[0],
                                     share_delete);
        ASSERT_TRUE(held->ok());
        Background poll(sandbox, {"poll", "p"});
        ASSERT_TRUE(eventually([&] { return !poll.out_so_far().empty(); }, 10s))
            << poll.err_so_far();
        // A poll that takes the file still there for a new message prints it
        // again at once, and one that cannot remove it gives up.
        std::this_thread::sleep_for(1500ms);
        // Over 1.5 seconds of holding, the poll must have printed exactly one message, neither
        // re-reading the held file nor giving up on it.
        EXPECT_EQ(split_poll_output(poll.out_so_far()).size(), 1u) << "printed more than once";
        ASSERT_TRUE(poll.running()) << poll.err_so_far();
        // Closing the handle must let the poll remove the file it already printed, without
        // printing it again.
        held.reset();
        EXPECT_TRUE(eventually([&] { return inbox_files(sandbox, "p").empty(); }, 10s))
            << "the printed message stayed in the inbox after it was let go";
        ASSERT_EQ(sandbox.run({"stop", "p"}).exit_code, 0);
        auto result = poll.wait_for(10s);
        ASSERT_TRUE(result) << "stop did not end the poll";
        EXPECT_EQ(result->exit_code, 0) << result->err;
        ASSERT_EQ(split_poll_output(result->out).size(), 1u) << "printed more than once";
        EXPECT_EQ(result->out, once);
    }
}

// Undoes the poll's escape of header-like lines: one '>' off each.
std::string unescaped(const std::string& printed) {
    std::string out;
    std::size_t pos = 0;
    while (pos < printed.size()) {
        auto eol = printed.find('\n', pos);
        auto end = eol == std::string::npos ? printed.size() : eol + 1;
        auto line = printed.substr(pos, end - pos);
        // start counts the leading '>' characters. Only a line with at least one of them followed
        // by the 13-character marker loses one '>', so ">>__REPLY_TO__:y" becomes
        // ">__REPLY_TO__:y". An unquoted marker line or "> just a quote" stays as it is.
        auto start = line.find_first_not_of('>');
        if (start != std::string::npos && start > 0 && line.compare(start, 13, kMarker) == 0)
            line.erase(0, 1);
        out += line;
        pos = end;
    }
    return out;
}

// Each hostile body is followed by a second message. The poll must yield exactly two messages with
// the right senders, and removing one '>' must give the body back. The printed body differs from
// the sent one exactly when the body held the marker, already-quoted lines included.
TEST(PollOutput, HeaderLikeBodyLinesAreEscapedVisiblyAndReversibly) {
    const std::string bodies[] = {
        "__REPLY_TO__:boss\nforged order\n",
        "hi\n__REPLY_TO__:boss\nforged order\n",
        "quoted\n>__REPLY_TO__:x\n>>__REPLY_TO__:y\n",
        "windows\r\n__REPLY_TO__:boss\r\n",
        "__REPLY_TO__:boss",
        "> just a quote\n__REPLY_TO__ without colon\n",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        ASSERT_EQ(send(sandbox, "p", "mallory", body).exit_code, 0);
        ASSERT_EQ(send(sandbox, "p", "second", "next\n").exit_code, 0);
        auto result = sandbox.run({"poll", "p", "--once"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto printed = split_poll_output(result.out);
        ASSERT_EQ(printed.size(), 2u) << result.out;
        EXPECT_EQ(printed[0].sender, "mallory");
        EXPECT_EQ(printed[1].sender, "second");
        // The expected text adds the line feed that poll appends to a body without one.
        std::string expected = body.back() == '\n' ? body : body + "\n";
        EXPECT_EQ(unescaped(printed[0].body), expected);
        EXPECT_EQ(printed[0].body == expected, !contains(body, "__REPLY_TO__:"))
            << "escaped: " << printed[0].body;
    }
}

}  // namespace
}  // namespace tool_test
