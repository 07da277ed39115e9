#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using harness::TempDir;

// Sets TMPDIR for its lifetime (nullptr: unset) and puts the old value back.
class TmpdirAs {
public:
    explicit TmpdirAs(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~TmpdirAs() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(TempDir, EachIsNewPrivateAndNamedAfterThePrefix) {
    const TempDir a = TempDir::create("zeb-home-").unwrap();
    const TempDir b = TempDir::create("zeb-home-").unwrap();
    EXPECT_NE(a.path(), b.path());
    for (const TempDir* dir : {&a, &b}) {
        EXPECT_TRUE(dir->path().is_absolute()) << dir->path();
        EXPECT_TRUE(fs::is_directory(dir->path()));
        EXPECT_TRUE(fs::is_empty(dir->path()));
        EXPECT_EQ(fs::status(dir->path()).permissions(), fs::perms::owner_all);
        const std::string name = dir->path().filename().string();
        EXPECT_TRUE(name.starts_with("zeb-home-")) << name;
        EXPECT_EQ(name.size(), std::string("zeb-home-").size() + 6) << name;
    }
}

TEST(TempDir, HonoursTmpdirWhenSetAndNonEmpty) {
    const TempDir base = TempDir::create("base-").unwrap();
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path parent;
    };
    for (const Case& c : {Case{base.path().string(), base.path()}, Case{std::string(), "/tmp"},
                          Case{std::nullopt, "/tmp"}}) {
        TmpdirAs setting(c.tmpdir ? c.tmpdir->c_str() : nullptr);
        const TempDir dir = TempDir::create("under-").unwrap();
        EXPECT_EQ(dir.path().parent_path(), c.parent);
    }
}

TEST(TempDir, MissingTmpdirIsAnError) {
    TmpdirAs setting("/nonexistent-zeb-dir/deeper");
    const harness::Expected<TempDir> dir = TempDir::create("x-");
    ASSERT_FALSE(dir.ok());
    EXPECT_NE(dir.error().description.find("No such file or directory"), std::string::npos)
        << dir.error().description;
}

TEST(TempDir, RemovedWithEverythingBelowIt) {
    fs::path kept;
    {
        const TempDir dir = TempDir::create("tree-").unwrap();
        kept = dir.path();
        harness::create_directories(dir.path() / "a" / "b" / "c").unwrap();
        harness::write_file(dir.path() / "a" / "b" / "c" / "file", "contents").unwrap();
        harness::write_file(dir.path() / "top", "x").unwrap();
        fs::create_symlink("/", dir.path() / "root-link");
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists("/tmp")) << "a link is removed, never followed";
}

TEST(TempDir, MovedFromOwnsNothing) {
    std::optional<TempDir> first(TempDir::create("moved-").unwrap());
    const fs::path path = first->path();
    TempDir second = std::move(*first);
    first.reset();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(second.path(), path);
}

TEST(FileHelpers, RoundTripAndTruncate) {
    const TempDir dir = TempDir::create("files-").unwrap();
    const fs::path file = dir.path() / "data";
    const std::string bytes("line\r\n\0\xff end", 12);
    harness::write_file(file, bytes).unwrap();
    EXPECT_EQ(harness::read_file(file).unwrap(), bytes);
    harness::write_file(file, "short").unwrap();
    EXPECT_EQ(harness::read_file(file).unwrap(), "short");
    harness::write_file(file, "").unwrap();
    EXPECT_EQ(harness::read_file(file).unwrap(), "");
}

template <class T>
std::string error_of(const harness::Expected<T>& result) {
    return result.ok() ? "<no error>" : result.error().description;
}

TEST(FileHelpers, ErrorsCarryTheCause) {
    const TempDir dir = TempDir::create("errors-").unwrap();
    harness::write_file(dir.path() / "plain", "x").unwrap();
    struct Case {
        const char* what;
        std::string error;
        const char* cause;
    };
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

}  // namespace
