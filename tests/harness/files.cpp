// Whole-file helpers over the standard library's streams; the directory
// helpers are platform code (files_<platform>.cpp).
#include "files.hpp"

#include <cerrno>
#include <exception>
#include <fstream>
#include <ios>
#include <iterator>
#include <system_error>

namespace harness {

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(system_path(path), std::ios::binary | std::ios::trunc);
    if (!file) return Error{std::error_code(errno, std::generic_category()).message()};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        return Error{std::error_code(errno ? errno : EIO, std::generic_category()).message()};
    return Done{};
}

Expected<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(system_path(path), std::ios::binary);
    if (!file) return Error{std::error_code(errno, std::generic_category()).message()};
    try {
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad())
            return Error{std::error_code(errno ? errno : EIO, std::generic_category()).message()};
        return bytes;
    } catch (const std::ios_base::failure& e) {
        // The stream library reports a failed read (a directory opened as a
        // file, an I/O error) by throwing; its code names the cause.
        return Error{e.code().message()};
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace harness
