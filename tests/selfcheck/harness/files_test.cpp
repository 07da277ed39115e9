// Tests of the directory helpers: a listing gives exactly the directory's own
// entries or an error, and trees are made, listed and removed at any depth
// (on Windows past the 260 characters of MAX_PATH).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "os_text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The order of a listing is not fixed, so both sides are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A listing error throws through unwrap, which ends the test with the error's text.
std::vector<std::string> listed(const fs::path& dir) {
    return sorted(harness::unwrap(harness::list_directory(dir)));
}

TEST(ListDirectory, GivesExactlyTheDirectorysOwnEntries) {
    const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-list-"));
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{});
    harness::unwrap(harness::write_file(dir.path() / "plain", "x"));
    // The name goes through path_of so that its UTF-8 bytes become a native path; the listing must
    // give the name back as the same UTF-8 text.
    harness::unwrap(harness::write_file(dir.path() / zeb::path_of("Zoë-Ω-日本語"), ""));
    harness::unwrap(harness::write_file(dir.path() / ".hidden", ""));
    harness::unwrap(harness::create_directories(dir.path() / "sub" / "below"));
    // The listing includes hidden names but leaves out "." and "..". It does not recurse, so
    // "below" shows up only in the listing of "sub".
    EXPECT_EQ(listed(dir.path()), sorted({".hidden", "Zoë-Ω-日本語", "plain", "sub"}));
    EXPECT_EQ(listed(dir.path() / "sub"), std::vector<std::string>{"below"});
}

TEST(ListDirectory, OfWhatIsNoDirectoryIsAnError) {
    const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-list-"));
    harness::unwrap(harness::write_file(dir.path() / "plain", "x"));
    // Three ways to not be a directory: a missing path, a path below a missing parent, and a
    // regular file.
    const fs::path cases[] = {dir.path() / "missing", dir.path() / "missing" / "deeper",
                              dir.path() / "plain"};
    for (const fs::path& path : cases) {
        const auto result = harness::list_directory(path);
        // A successful listing is itself the failure; `continue` keeps error() from being read on
        // a success.
        if (result.ok()) {
            ADD_FAILURE() << zeb::text_of(path) << " listed " << result.value().size()
                          << " entries";
            continue;
        }
        // Each error's description must name the path it failed on.
        EXPECT_NE(result.error().description.find(zeb::text_of(path)), std::string::npos)
            << result.error().description;
    }
}

// A chain of directories below `top` whose path is at least `length` long.
fs::path deep_below(const fs::path& top, std::size_t length) {
    fs::path deep = top;
    while (zeb::text_of(deep).size() < length) deep /= "a-rather-long-directory-name";
    return deep;
}

TEST(DeepTree, IsMadeWrittenListedAndRemovedPastMaxPath) {
    const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-deep-"));
    const fs::path top = dir.path() / "top";
    // 400 characters is well past the 260 of MAX_PATH.
    const fs::path deep = deep_below(top, 400);
    harness::unwrap(harness::create_directories(deep));
    harness::unwrap(harness::write_file(deep / "file", "bytes"));
    harness::unwrap(harness::create_directories(deep / "empty"));
    EXPECT_EQ(harness::unwrap(harness::read_file(deep / "file")), "bytes");
    EXPECT_EQ(listed(deep), sorted({"empty", "file"}));
    // Removing `top` must take the whole chain with it, which leaves the temporary directory
    // empty.
    harness::unwrap(harness::remove_tree(top));
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{});
    // Gone is gone: removing it again is no error.
    harness::unwrap(harness::remove_tree(top));
}

TEST(DeepTree, GoesWithItsTemporaryDirectory) {
    // The path, parent and name are kept outside the block so that they can be checked after the
    // TempDir's destructor has run at the closing brace.
    fs::path kept;
    fs::path parent;
    std::string name;
    {
        const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-deep-"));
        kept = dir.path();
        parent = dir.path().parent_path();
        name = zeb::text_of(dir.path().filename());
        const fs::path deep = deep_below(dir.path(), 500);
        harness::unwrap(harness::create_directories(deep));
        harness::unwrap(harness::write_file(deep / "file", "bytes"));
    }
    // Only the parent can still be listed; the TempDir's name must be gone from it, even though
    // the tree below it was 500 characters deep.
    const std::vector<std::string> left = listed(parent);
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << zeb::text_of(kept) << " is left";
}

TEST(CreateDirectories, ThroughAFileIsAnError) {
    const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-mkdir-"));
    harness::unwrap(harness::write_file(dir.path() / "plain", "x"));
    // The parent of "sub" is a regular file, so creating it must fail, and its error must carry
    // the "Not a directory" text.
    const harness::Status made = harness::create_directories(dir.path() / "plain" / "sub");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().description.find("Not a directory"), std::string::npos)
        << made.error().description;
    // A directory that is there already is no error.
    harness::unwrap(harness::create_directories(dir.path()));
}

#ifdef _WIN32
TEST(ExtendedPath, IsAbsoluteResolvedAndPrefixed) {
    struct Case {
        const wchar_t* given;
        const wchar_t* extended;
    };
    const Case cases[] = {
        {LR"(C:\a\b)", LR"(\\?\C:\a\b)"},
        {LR"(C:/a/./b/../c)", LR"(\\?\C:\a\c)"},
        {LR"(\\server\share\x)", LR"(\\?\UNC\server\share\x)"},
        {LR"(\\?\C:\kept/as\is)", LR"(\\?\C:\kept/as\is)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zeb::extended_path(fs::path(c.given)), c.extended) << zeb::narrow(c.given);
    // A relative path is made absolute against the current directory, which is not fixed, so only
    // the prefix and the end are checked; an empty path stays empty.
    const std::wstring relative = zeb::extended_path(fs::path(L"rel"));
    EXPECT_TRUE(relative.starts_with(LR"(\\?\)") && relative.ends_with(LR"(\rel)"))
        << zeb::narrow(relative);
    EXPECT_EQ(zeb::extended_path(fs::path()), L"");
}
#endif

}  // namespace
