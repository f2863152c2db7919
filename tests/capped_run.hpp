// Runs the tilepress executable with its memory and time capped, for inputs that could make it
// reserve a huge buffer or never end.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.hpp"


#if defined(__SANITIZE_ADDRESS__)
#define TILEPRESS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TILEPRESS_TEST_ASAN 1
#endif
#endif

namespace test_support {

constexpr rlim_t MEMORY_CAP = rlim_t{1} << 30;  // address space of a capped run
constexpr unsigned TIME_CAP_SECONDS = 30;       // a hang ends with SIGALRM (status 128 + 14)

// Child-side setup of a capped run: at most MEMORY_CAP of address space and TIME_CAP_SECONDS of
// time, so a file that makes the program reserve gigabytes fails even on a system that overcommits.
// AddressSanitizer reserves terabytes of shadow memory, so there the cap is its allocation limit:
// a larger allocation fails and is reported like any other allocation failure.
inline void cap_child() {
#ifdef TILEPRESS_TEST_ASAN
    setenv("ASAN_OPTIONS", "max_allocation_size_mb=1024:allocator_may_return_null=1", 1);
#else
    const rlimit cap{MEMORY_CAP, MEMORY_CAP};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
#endif
    alarm(TIME_CAP_SECONDS);
}

// As run_tilepress, with memory and time capped.
inline RunResult run_capped(const std::vector<std::string>& args) { return run_tilepress(args, cap_child); }

}  // namespace test_support
