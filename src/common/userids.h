// User and group ids by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace qm {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// The longest user or group name looked up.
inline constexpr size_t kMaxAccountNameSize = 256;

// The ids of user, and of group when it is not empty. A name longer than 256 bytes or holding a
// NUL byte is refused before any lookup ("user: name is longer than 256 bytes", "group: name
// holds a NUL byte").
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

}  // namespace qm
