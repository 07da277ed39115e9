// What is fixed when one build of the end-to-end program is made: the tool
// it tests, the project root below which it reads the skill documents and
// the Radira document it holds. Each build of the program compiles this file
// with its own values; everything else is compiled once.
#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures.hpp"
#include "os_text.hpp"
#include "radira_doc.hpp"

namespace native_zeb {

std::string tool_path() {
    return ZEB_EXECUTABLE;
}

std::filesystem::path project_root() {
    return zeb::path_of(ZEB_PROJECT_ROOT);
}

std::string_view radira_document() {
    return {reinterpret_cast<const char*>(kRadiraDocBytes), kRadiraDocSize};
}

}  // namespace native_zeb
