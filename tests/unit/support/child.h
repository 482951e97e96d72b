// Child processes and pipes of a test, waited for within a limit; a child that overstays is
// ended by the pid the test holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qm::test {

// Waits at most `limit` for the child `pid` to end and reaps it; returns its wait status, or
// nothing when it is still running (or cannot be waited for, which is a test failure).
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit);

// Kills the child `pid` and reaps it. A child not gone within `limit` is a test failure and
// is left unreaped rather than waited for without end. Returns its wait status, or -1.
int endChild(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs body in a forked child that ends with body's return value, and waits at most `limit`
// for it. Returns the wait status; nothing when the child had to be killed at the limit. The
// child reports through files or its exit code: test assertions made there reach no one.
std::optional<int> runInChild(const std::function<int()>& body, std::chrono::milliseconds limit);

// What a descriptor gives until end of file. Hitting `limit` first is a test failure; what
// came until then is returned.
std::string readUntilEnd(int fd, std::chrono::milliseconds limit);

}  // namespace qm::test
