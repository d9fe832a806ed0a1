#pragma once
// Results that carry an English reason instead of throwing.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <tl/expected.hpp>

namespace orvel {

template <class T>
using Result = tl::expected<T, std::string>;

// Shorthand for a failed result: `return fail("no such file");`
inline tl::unexpected<std::string> fail(std::string reason) {
    return tl::unexpected<std::string>(std::move(reason));
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "Orvel Desktop: broken invariant: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace orvel

// A broken invariant of our own ends the process loudly.
#define ORVEL_CHECK(cond) \
    do { if (!(cond)) ::orvel::check_failed(#cond, __FILE__, __LINE__); } while (0)
