// Leak checks for the exit paths that skip the exit handlers (sanitizer builds only).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QM_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QM_LEAK_CHECK 1
#endif
#endif
#ifdef QM_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace qm {

#ifdef QM_LEAK_CHECK
inline constexpr bool kLeakCheck = true;
// A leak found here ends the process with LeakSanitizer's exit code.
inline void checkLeaksNow() { __lsan_do_leak_check(); }
#else
inline constexpr bool kLeakCheck = false;
inline void checkLeaksNow() {}
#endif

}  // namespace qm
