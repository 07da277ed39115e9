// Whole-file helpers, returning errors as values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "expected.hpp"

namespace harness {

// Creates or empties the file and writes the bytes whole.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the directory with every missing parent.
Status create_directories(const std::filesystem::path& path);
// Every byte of the file.
Expected<std::string> read_file(const std::filesystem::path& path);

}  // namespace harness
