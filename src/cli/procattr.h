// Process attributes of the daemon child, and its start under them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm {

struct ProcAttr {
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Only a superuser launcher can, and must, drop its supplementary groups.
  bool clearGroups = false;
  // One more descriptor that the program keeps across exec; -1: none.
  int keepFd = -1;
  // Entries "NAME=value" that join the inherited environment, replacing any of the same name.
  std::vector<std::string> environment;
};

// The attributes for a child running as uid and gid; the three standard files, working
// directory and environment are inherited, and no new session is made.
ProcAttr buildProcAttr(uint32_t uid, uint32_t gid);

// Starts path with argv (argv[0] included) under attr and returns once the program runs in the
// child, or with the error that kept it from running (setting the ids included). Never waits
// for the child to end.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr);

}  // namespace qm
