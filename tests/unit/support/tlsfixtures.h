// Certificates and keys made with the openssl command at test time.
#pragma once

#include <string>

namespace qm::test {

// The folder holding the fixtures, generated on first use.
const std::string& fixtureDir();
// The path of a fixture file.
std::string fixturePath(const std::string& name);
// The text of a fixture file.
std::string fixture(const std::string& name);

// Pass phrase of every encrypted fixture key.
inline constexpr const char* kFixturePass = "s3cret phrase";

// Runs a shell command line; returns its exit status.
int runShell(const std::string& command);

}  // namespace qm::test
