// User and group ids by name.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace qm {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

}  // namespace qm
