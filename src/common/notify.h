// Notifications to the service manager that started the process (its readiness protocol).
#pragma once

#include <string_view>

#include "common/error.h"

namespace qm {

// Sends `state` ("READY=1", "STOPPING=1", lines of such assignments) as one datagram to the Unix
// socket that `socket` names, as NOTIFY_SOCKET gives it: an absolute path, or "@name" in the
// abstract namespace. An empty `socket` means no service manager listens: nothing is sent.
// Never throws; a failure is returned for the caller to report.
Error notifyServiceManager(std::string_view socket, std::string_view state);

}  // namespace qm
