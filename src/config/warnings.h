// The warnings about what a configuration file says that nothing reads: unknown keys, and
// policy words that are none of the known ones.
#pragma once

#include "common/report.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {

// Each unknown key with where it stands and the known key it may have meant, then each
// client-auth, client-verify and server-verify word that is not a known one, with what it
// falls back to. Only warnings: the configuration stays as valid as it was.
void warnUnread(const Config& config, const UnknownKeys& unknownKeys, const Reporter& reporter);

}  // namespace qm
