// Numeric user and group ids from the system's user and group databases.
#include "common/userids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qm {
namespace {

// A name the lookup cannot take as it is: too long for the name service, which may not cope (an
// 8 MiB name ends the process inside it), or holding a NUL byte that the C interface would cut
// it short at.
Error unusableName(const char* what, const std::string& name) {
  if (name.size() > kMaxAccountNameSize) {
    return Error::fromText(std::string(what) + ": name is longer than " + std::to_string(kMaxAccountNameSize) +
                           " bytes");
  }
  if (name.find('\0') != std::string::npos) return Error::fromText(std::string(what) + ": name holds a NUL byte");
  return {};
}

size_t initialBufferSize(int which) {
  const long n = ::sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

// Calls a getXXnam_r function, growing the buffer while it reports ERANGE; returns its code.
template <class Entry, class Lookup>
int lookupByName(Lookup lookup, const std::string& name, Entry& entry, Entry*& found, std::vector<char>& buf) {
  while (true) {
    const int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE) return rc;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  UserIds ids;
  if (Error err = unusableName("user", user)) return {{}, err};
  if (Error err = unusableName("group", group)) return {{}, err};
  struct passwd pw {};
  struct passwd* pwFound = nullptr;
  std::vector<char> pwBuf(initialBufferSize(_SC_GETPW_R_SIZE_MAX));
  const int pwRc = lookupByName(::getpwnam_r, user, pw, pwFound, pwBuf);
  if (pwFound == nullptr) {
    if (pwRc != 0 && pwRc != ENOENT) return {{}, Error::fromErrno(pwRc, "user: lookup username " + user)};
    return {{}, Error::fromText("user: unknown user " + user)};
  }
  ids.uid = static_cast<uint32_t>(pw.pw_uid);
  ids.gid = static_cast<uint32_t>(pw.pw_gid);
  if (group.empty()) return {ids, {}};

  struct group gr {};
  struct group* grFound = nullptr;
  std::vector<char> grBuf(initialBufferSize(_SC_GETGR_R_SIZE_MAX));
  const int grRc = lookupByName(::getgrnam_r, group, gr, grFound, grBuf);
  if (grFound == nullptr) {
    if (grRc != 0 && grRc != ENOENT) return {{}, Error::fromErrno(grRc, "group: lookup groupname " + group)};
    return {{}, Error::fromText("group: unknown group " + group)};
  }
  ids.gid = static_cast<uint32_t>(gr.gr_gid);
  return {ids, {}};
}

}  // namespace qm
