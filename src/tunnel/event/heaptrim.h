// Handing a worker's free heap back to the system after connections have come and gone.
#pragma once

#include "tunnel/event/task.h"

namespace qm {

// Counts a connection that starts or ends on this worker.
void noteHeapActivity();

// Every two seconds, if connections started or ended since the last look, returns the heap's
// free pages to the system. glibc gives back only the top of the heap by itself, so a burst of
// handshakes would leave their freed buffers (some 5 KiB a connection) in the middle of it for
// the life of the worker.
event::Task<void> trimHeapForEver();

}  // namespace qm
