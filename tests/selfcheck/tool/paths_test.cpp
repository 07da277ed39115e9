// How perches are found by path: below state roots whose paths pass the 260
// characters of MAX_PATH (on Windows only extended-length paths reach them,
// and a listing there that quietly shows another directory, or none, would
// hide perches and messages), and by their names exactly, whatever the file
// system's case rule.
#include <gtest/gtest.h>

#include <string>

#include "files.hpp"
#include "tool_test.hpp"

namespace tool_test {
namespace {

// A path of exactly `length` characters below `base`.
fs::path path_of_length(const fs::path& base, std::size_t length) {
    fs::path path = base;
    while (path.native().size() + 21 < length) path /= "long-directory-name";
    const std::size_t rest = length - path.native().size() - 1;
    return path / std::string(rest, 'r');
}

TEST(LongPaths, APerchFarBelowTheRootIsUsedSeenAndStopped) {
    const std::string id = "long-" + std::string(59, 'x');
    ASSERT_EQ(id.size(), 64u);
    for (const std::size_t length : {200u, 275u}) {
        SCOPED_TRACE("state root of " + std::to_string(length) + " characters");
        Sandbox sandbox;
        const fs::path root = path_of_length(sandbox.dir(), length);
        ASSERT_EQ(root.native().size(), length);
        ASSERT_TRUE(harness::create_directories(root.parent_path()).ok());
        const EnvList env = {{"VRK_HOME", root.string()}};

        auto setup = sandbox.run({"setup", id}, "", env);
        ASSERT_EQ(setup.exit_code, 0) << setup.err;
        auto sent = sandbox.run({"send", id, "sender"}, "far down\n", env);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        auto polled = sandbox.run({"poll", id, "--once"}, "", env);
        EXPECT_EQ(polled.exit_code, 0) << polled.err;
        EXPECT_EQ(polled.out, std::string(kMarker) + "sender\nfar down\n");

        auto listed = sandbox.run({"list", "--all"}, "", env);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_TRUE(contains(listed.err, ":" + id)) << listed.err;
        auto doctor = sandbox.run({"doctor"}, "", env);
        EXPECT_TRUE(contains(doctor.err + doctor.out, "doctor: 1 perches in"))
            << doctor.out << doctor.err;

        const fs::path perch = root / "zebery" / id;
        auto stopped = sandbox.run({"stop", "--all"}, "", env);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_TRUE(harness::read_file(perch / "stop-requested").ok())
            << "stop --all left no stop marker in the perch";
    }
}

TEST(PerchNames, AreMatchedExactlyWhateverTheFileSystemsCaseRule) {
    Sandbox sandbox;
    setup_perch(sandbox, "bob");
    const fs::path zebery = sandbox.root() / "zebery";
    // Asked for "BOB", a file system that ignores case finds bob's directory.
    const bool ignores_case = fs::exists(zebery / "BOB");

    auto sent = send(sandbox, "BOB", "alice", "not for bob\n");
    EXPECT_EQ(sent.exit_code, 1) << sent.err;
    EXPECT_TRUE(contains(sent.err, "NO_PERCH:BOB")) << sent.err;
    EXPECT_TRUE(pending_bodies(sandbox, "bob").empty()) << "bob's inbox got the message";

    auto setup = sandbox.run({"setup", "Bob"});
    if (ignores_case) {
        EXPECT_EQ(setup.exit_code, 1) << setup.err;
        EXPECT_TRUE(contains(setup.err, "the perch bob exists")) << setup.err;
        EXPECT_FALSE(contains(setup.err, "READY:")) << setup.err;
    } else {
        EXPECT_EQ(setup.exit_code, 0) << setup.err;
        EXPECT_TRUE(contains(setup.err, "READY:Bob")) << setup.err;
        EXPECT_TRUE(fs::is_directory(zebery / "Bob" / "inbox"));
    }
    // Either way bob's own record still names bob.
    EXPECT_TRUE(contains(read_file(zebery / "bob" / "info.json"), "\"zeb_id\":\"bob\""));
}

}  // namespace
}  // namespace tool_test
