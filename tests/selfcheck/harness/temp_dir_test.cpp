// Tests of the temporary directory and the file helpers. The platforms find
// the system's temporary directory differently: each has its block.
#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif
// Platform headers first.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "failure.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace {

#ifdef _WIN32

// Built only on Windows: two directories made with one prefix must differ, sit directly in the
// directory GetTempPathW reports, and vanish with their subtree when the owner leaves scope.
TEST(TempDir, EachIsNewUnderTheTempPathAndRemovedWithItsTree) {
    // Declared outside the inner block so the path can still be checked after the TempDir that
    // owned it is destroyed.
    std::filesystem::path kept;
    {
        const harness::TempDir a = harness::unwrap(harness::TempDir::create("zeb-test-"));
        const harness::TempDir b = harness::unwrap(harness::TempDir::create("zeb-test-"));
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_directory(a.path()));
        EXPECT_TRUE(a.path().filename().string().starts_with("zeb-test-"));
        wchar_t temp[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temp);
        // GetTempPathW returns its path with a trailing backslash, so appending an empty element
        // gives the parent the same trailing separator and the two compare equal.
        EXPECT_EQ(a.path().parent_path() / "", std::filesystem::path(temp)) << a.path().string();
        harness::unwrap(harness::create_directories(a.path() / "x" / "y"));
        // The carriage return and line feed must come back unchanged from read_file, so neither
        // helper may translate line ends.
        harness::unwrap(harness::write_file(a.path() / "x" / "y" / "f", "bytes\r\n"));
        EXPECT_EQ(harness::unwrap(harness::read_file(a.path() / "x" / "y" / "f")), "bytes\r\n");
        kept = a.path();
    }
    // a left scope at the closing brace, which must have removed f and both directories above it
    // as well.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

#else

namespace fs = std::filesystem;
using harness::TempDir;

// Sets TMPDIR for its lifetime (nullptr: unset) and puts the old value back.
class TmpdirAs {
public:
    // The old value is copied into old_ before setenv or unsetenv runs, because the pointer getenv
    // returned may not stay valid once the environment changes.
    explicit TmpdirAs(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Restoring in the destructor puts TMPDIR back even when an assertion inside the scope fails
    // and ends the test body early.
    ~TmpdirAs() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was unset at construction, so the destructor unsets it again rather than
    // setting it to an empty string.
    std::optional<std::string> old_;
};

TEST(TempDir, EachIsNewPrivateAndNamedAfterThePrefix) {
    const TempDir a = harness::unwrap(TempDir::create("zeb-home-"));
    const TempDir b = harness::unwrap(TempDir::create("zeb-home-"));
    EXPECT_NE(a.path(), b.path());
    for (const TempDir* dir : {&a, &b}) {
        EXPECT_TRUE(dir->path().is_absolute()) << dir->path();
        EXPECT_TRUE(fs::is_directory(dir->path()));
        EXPECT_TRUE(fs::is_empty(dir->path()));
        // Only the owner may read, write or enter: mode 0700, nothing for group or others.
        EXPECT_EQ(fs::status(dir->path()).permissions(), fs::perms::owner_all);
        const std::string name = dir->path().filename().string();
        EXPECT_TRUE(name.starts_with("zeb-home-")) << name;
        // Six characters follow the prefix, so the nine-character "zeb-home-" yields a
        // fifteen-character name.
        EXPECT_EQ(name.size(), std::string("zeb-home-").size() + 6) << name;
    }
}

TEST(TempDir, HonoursTmpdirWhenSetAndNonEmpty) {
    const TempDir base = harness::unwrap(TempDir::create("base-"));
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path parent;
    };
    // TMPDIR naming an existing directory makes that directory the parent; TMPDIR set but empty
    // and TMPDIR unset both fall back to /tmp.
    for (const Case& c : {Case{base.path().string(), base.path()}, Case{std::string(), "/tmp"},
                          Case{std::nullopt, "/tmp"}}) {
        // setting is declared before dir, so each iteration removes dir first and only then
        // restores TMPDIR.
        TmpdirAs setting(c.tmpdir ? c.tmpdir->c_str() : nullptr);
        const TempDir dir = harness::unwrap(TempDir::create("under-"));
        EXPECT_EQ(dir.path().parent_path(), c.parent);
    }
}

TEST(TempDir, MissingTmpdirIsAnError) {
    // The parent of the named directory does not exist, so creation fails whatever the prefix.
    TmpdirAs setting("/nonexistent-zeb-dir/deeper");
    const harness::Expected<TempDir> dir = TempDir::create("x-");
    ASSERT_FALSE(dir.ok());
    // The description must carry the system's message for the failed call, here the one for a
    // missing path.
    EXPECT_NE(dir.error().description.find("No such file or directory"), std::string::npos)
        << dir.error().description;
}

TEST(TempDir, RemovedWithEverythingBelowIt) {
    fs::path kept;
    {
        const TempDir dir = harness::unwrap(TempDir::create("tree-"));
        kept = dir.path();
        harness::unwrap(harness::create_directories(dir.path() / "a" / "b" / "c"));
        harness::unwrap(harness::write_file(dir.path() / "a" / "b" / "c" / "file", "contents"));
        harness::unwrap(harness::write_file(dir.path() / "top", "x"));
        // The link points at the file system root; removing the tree must delete the link itself
        // and never descend through it.
        fs::create_symlink("/", dir.path() / "root-link");
    }
    EXPECT_FALSE(fs::exists(kept));
    // Had removal followed root-link it would have deleted outside the temporary directory, and
    // /tmp would be among what went.
    EXPECT_TRUE(fs::exists("/tmp")) << "a link is removed, never followed";
}

TEST(TempDir, MovedFromOwnsNothing) {
    std::optional<TempDir> first(harness::unwrap(TempDir::create("moved-")));
    const fs::path path = first->path();
    // Moving leaves first owning nothing, so resetting the optional below must not remove the
    // directory that second now holds.
    TempDir second = std::move(*first);
    first.reset();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(second.path(), path);
}

TEST(FileHelpers, RoundTripAndTruncate) {
    const TempDir dir = harness::unwrap(TempDir::create("files-"));
    const fs::path file = dir.path() / "data";
    // The explicit length of 12 keeps the embedded NUL and what follows it: 6 bytes for the line
    // and its CRLF, one NUL, one 0xFF and 4 for " end".
    const std::string bytes("line\r\n\0\xff end", 12);
    harness::unwrap(harness::write_file(file, bytes));
    EXPECT_EQ(harness::unwrap(harness::read_file(file)), bytes);
    // A shorter write must truncate, so nothing of the earlier twelve bytes may survive after
    // "short".
    harness::unwrap(harness::write_file(file, "short"));
    EXPECT_EQ(harness::unwrap(harness::read_file(file)), "short");
    harness::unwrap(harness::write_file(file, ""));
    EXPECT_EQ(harness::unwrap(harness::read_file(file)), "");
}

// Turns a success into fixed text that holds none of the causes sought below, so a call that
// unexpectedly succeeds fails the find with a readable message.
template <class T>
std::string error_of(const harness::Expected<T>& result) {
    return result.ok() ? "<no error>" : result.error().description;
}

TEST(FileHelpers, ErrorsCarryTheCause) {
    const TempDir dir = harness::unwrap(TempDir::create("errors-"));
    harness::unwrap(harness::write_file(dir.path() / "plain", "x"));
    struct Case {
        const char* what;
        std::string error;
        const char* cause;
    };
    // Each case runs its call and records the error text when the array is built, before the loop
    // inspects it.
    const Case cases[] = {
        {"read missing", error_of(harness::read_file(dir.path() / "missing")),
         "No such file or directory"},
        {"read a directory", error_of(harness::read_file(dir.path())), "Is a directory"},
        {"write into missing directory",
         error_of(harness::write_file(dir.path() / "no" / "file", "x")),
         "No such file or directory"},
        {"directories through a file",
         error_of(harness::create_directories(dir.path() / "plain" / "sub")), "Not a directory"},
    };
    for (const Case& c : cases)
        EXPECT_NE(c.error.find(c.cause), std::string::npos) << c.what << ": " << c.error;
}

#endif

}  // namespace
