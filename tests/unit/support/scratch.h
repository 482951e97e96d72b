// Scratch folders, environment variables and whole-file reads for unit tests.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::test {

// A fresh folder, removed with everything in it when the value ends.
class ScratchDir {
 public:
  // The folder is prefix-XXXXXX inside parent, by default the system's temporary folder.
  explicit ScratchDir(const std::string& prefix = "qm-unit", const std::string& parent = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes text to name (creating folders on the way) and returns the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const;
  std::string mkdir(const std::string& name) const;

 private:
  std::string path_;
  // A forked child that runs destructors on its way out (a death test's calls exit) must not
  // remove what the test still uses.
  pid_t owner_;
};

// Sets an environment variable for the life of the object, restoring the old state afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const char* value);

  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The whole content of a file; a file that cannot be read is a test failure and gives "".
std::string readFile(const std::string& path);

}  // namespace qm::test
