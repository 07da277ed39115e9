/*
 * Tests the conversion between UTF-8 text and native paths and environment values. Names are
 * checked at three levels: a path built from text gives the same text back, a file created under
 * such a name is read and listed under it, and on Windows the native form holds the expected
 * UTF-16 units. VariableSet ties a process environment variable to a scope, so the environment
 * test can check set, long, empty and removed values in order.
 */
#include "os_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

namespace fs = std::filesystem;
using zeb::path_of;
using zeb::text_of;

// Names that no ANSI code page holds whole, and one that every one does.
constexpr std::string_view kNames[] = {"plain-name", "Zoë-Ω", "zeb-Ωμέγα-日本語", "bee-🐝"};

TEST(OsText, PathsFromUtf8TextGiveTheTextBack) {
    for (std::string_view name : kNames) EXPECT_EQ(text_of(path_of(name)), name);
    const char* separator = fs::path::preferred_separator == '/' ? "/" : "\\";
    // Joining two paths inserts the native separator, so the expected text is built from
    // preferred_separator.
    EXPECT_EQ(text_of(path_of("Ω") / path_of("日本語")), std::string("Ω") + separator + "日本語");
}

TEST(OsText, AFileNamedInUtf8IsListedAndReadUnderThatName) {
    const harness::TempDir dir = harness::unwrap(harness::TempDir::create("zeb-os-text-"));
    for (std::string_view name : kNames) {
        SCOPED_TRACE(std::string(name));
        const fs::path file = dir.path() / path_of(name);
        harness::unwrap(harness::write_file(file, name));
        EXPECT_EQ(harness::unwrap(harness::read_file(dir.path() / path_of(name))), name);
        const std::vector<std::string> names = harness::unwrap(harness::list_directory(dir.path()));
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
        // Each file is removed after its check, so the directory holds only the current name when
        // the next one is written.
        harness::unwrap(harness::remove_tree(file));
    }
}

#ifdef _WIN32
TEST(OsText, WindowsPathsHoldUtf16) {
    // ë and Ω are one UTF-16 unit each, while the bee lies outside the basic plane and takes a
    // surrogate pair of two units.
    EXPECT_EQ(path_of("Zoë-Ω").native(), L"Zo\u00EB-\u03A9");
    EXPECT_EQ(path_of("🐝").native(), L"\U0001F41D");
}
#endif

// Sets a variable of the test process for its lifetime, then removes it.
class VariableSet {
public:
    VariableSet(const char* name, const char* utf8_value) : name_(name) {
#ifdef _WIN32
        ::SetEnvironmentVariableW(zeb::widen(name).c_str(), zeb::widen(utf8_value).c_str());
#else
        ::setenv(name, utf8_value, 1);
#endif
    }
    // Copying is deleted so that each variable is removed exactly once.
    VariableSet(const VariableSet&) = delete;
    VariableSet& operator=(const VariableSet&) = delete;
    ~VariableSet() {
#ifdef _WIN32
        ::SetEnvironmentVariableW(zeb::widen(name_).c_str(), nullptr);
#else
        ::unsetenv(name_);
#endif
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

TEST(OsText, EnvironmentValuesArriveInUtf8AndEmptyIsNotUnset) {
    // An unset variable must give nullopt, which is distinct from the empty string checked below.
    EXPECT_EQ(zeb::environment_variable("ZEB_OS_TEXT_UNSET"), std::nullopt);
    {
        const VariableSet set("ZEB_OS_TEXT_VALUE", "zeb-Ωμέγα-日本語");
        EXPECT_EQ(zeb::environment_variable("ZEB_OS_TEXT_VALUE"), "zeb-Ωμέγα-日本語");
        const std::string long_value(5000, 'x');
        const VariableSet set_long("ZEB_OS_TEXT_LONG", long_value.c_str());
        EXPECT_EQ(zeb::environment_variable("ZEB_OS_TEXT_LONG"), long_value);
        const VariableSet set_empty("ZEB_OS_TEXT_EMPTY", "");
        EXPECT_EQ(zeb::environment_variable("ZEB_OS_TEXT_EMPTY"), "");
    }
    // Once the block's destructors have run, the variable is unset again.
    EXPECT_EQ(zeb::environment_variable("ZEB_OS_TEXT_VALUE"), std::nullopt);
}

}  // namespace
