// The owner of a shared anonymous mapping: memory that the processes forked after it share.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace qm {

// One MAP_SHARED | MAP_ANONYMOUS mapping, readable and writable, unmapped with its owner. A
// moved-from owner holds nothing; the size goes with the mapping.
class SharedMapping {
 public:
  SharedMapping() = default;  // nothing mapped

  // `bytes` zeroed bytes (0: nothing mapped, no error); `what` says what they are for in the
  // error ("map the connection counts").
  static Result<SharedMapping> map(size_t bytes, std::string_view what);

  bool mapped() const { return base_ != nullptr; }
  void* data() const { return base_.get(); }
  size_t size() const { return base_ ? base_.get_deleter().bytes : 0; }

 private:
  // No member initializer: a nested type's would keep unique_ptr from default-constructing it
  // (value-initialized: 0) before this class is complete.
  struct Unmap {
    size_t bytes;
    void operator()(void* base) const;
  };

  std::unique_ptr<void, Unmap> base_;
};

}  // namespace qm
