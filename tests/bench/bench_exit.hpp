// What the benchmark programs share: a step that fails ends the program with
// a message, named by the program, and exit status 1.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "expected.hpp"

namespace bench {

[[noreturn]] inline void die(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

// The value of a step that succeeded; the end of the program otherwise.
template <class T>
T or_die(harness::Expected<T>&& result, const std::string& what) {
    if (!result.ok()) die(what + ": " + result.error().description);
    return std::move(result).value();
}

}  // namespace bench
