// Certificate loading: makes the configuration self-contained before the tunnels or the daemon.
#pragma once

namespace qm {

// For every tunnel of configuration: normalises the policy values, reads the certificate, key
// and CA files named for the listen side (and for a TLS connect side) into it, proves every
// pair decodes, asking for pass phrases, and tests every CA file. Problems are warnings; a
// tunnel with any problem ends the process with exit code 2.
void loadFiles();

}  // namespace qm
