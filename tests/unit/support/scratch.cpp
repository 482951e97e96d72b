// Scratch folders, environment guards and file reading.
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/files.h"

namespace qm::test {

// Ties temporary folders and environment variables to the life of an object, and reads whole files
// for assertions. A folder is created under a unique name at construction and removed by the
// process that made it. An environment guard notes the old value, or its absence, before it sets
// the new one, and its destructor goes through the same setter.
ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent) : owner_(::getpid()) {
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (::getpid() != owner_) return;
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& text, mode_t mode) const {
  const std::string full = *this / name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << text;
  ::chmod(full.c_str(), mode);
  return full;
}

std::string ScratchDir::mkdir(const std::string& name) const {
  const std::string full = *this / name;
  std::filesystem::create_directories(full);
  return full;
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Copied, because changing the variable may invalidate the pointer getenv returned.
    old_ = old;
    had_ = true;
  }
  set(value);
}

EnvGuard::~EnvGuard() { set(had_ ? old_.c_str() : nullptr); }

void EnvGuard::set(const char* value) {
  if (value) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string readFile(const std::string& path) {
  auto text = readWholeFile(path);
  EXPECT_FALSE(text.error) << text.error.text();
  return text.value;
}

}  // namespace qm::test
