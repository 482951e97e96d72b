// The owner of a shared anonymous mapping: mmap and munmap.
#include "common/sharedmap.h"

#include <sys/mman.h>

#include <cerrno>

namespace qm {

Result<SharedMapping> SharedMapping::map(size_t bytes, std::string_view what) {
  Result<SharedMapping> made;
  if (bytes == 0) return made;
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    made.error = Error::fromErrno(errno, what);
    return made;
  }
  made.value.base_ = std::unique_ptr<void, Unmap>(base, Unmap{bytes});
  return made;
}

void SharedMapping::Unmap::operator()(void* base) const { ::munmap(base, bytes); }

}  // namespace qm
