// Whole-file helpers, returning errors as values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace harness {

// Creates or empties the file and writes the bytes whole.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the directory with every missing parent (platform code).
Status create_directories(const std::filesystem::path& path);
// Every byte of the file.
Expected<std::string> read_file(const std::filesystem::path& path);

// The names of a directory's entries (without "." and ".."), in UTF-8, in no
// particular order. A directory that cannot be listed, whole, is an error,
// never an empty or another directory's list. (Platform code, at any path
// length the system allows: files_<platform>.cpp.)
Expected<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
// Removes the path and, for a directory, all below it; links are removed,
// never followed. What cannot be removed is passed over, the rest removed,
// and the first failure reported. A path that does not exist is no error.
Status remove_tree(const std::filesystem::path& path);

// The form of a path that the system's calls take at any length: on Windows
// its extended-length form (\\?\C:\...), elsewhere the path itself.
[[nodiscard]] std::filesystem::path system_path(const std::filesystem::path& path);

}  // namespace harness
