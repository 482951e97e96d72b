// The shared mapping's owner: zeroed memory that forked children share, one owner at a time,
// unmapped when the last owner goes.
#include "common/sharedmap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "support/child.h"

namespace qm {
namespace {

// Whether [base, base + bytes) is still mapped in this process: msync refuses unmapped pages.
bool stillMapped(void* base, size_t bytes) { return ::msync(base, bytes, MS_ASYNC) == 0; }

constexpr size_t kBytes = 3 * 4096 + 17;

TEST(SharedMapping, ZeroedAndSharedWithAForkedChild) {
  auto mapped = SharedMapping::map(kBytes, "map the test block");
  ASSERT_FALSE(mapped.error) << mapped.error.text();
  const SharedMapping& block = mapped.value;
  ASSERT_TRUE(block.mapped());
  EXPECT_EQ(block.size(), kBytes);
  auto* bytes = static_cast<unsigned char*>(block.data());
  for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  bytes[0] = 1;
  const std::optional<int> status = test::runInChild(
      [bytes] {
        if (bytes[0] != 1) return 1;  // the parent's write is seen here
        bytes[kBytes - 1] = 7;
        return 0;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(bytes[kBytes - 1], 7);  // and the child's here
}

TEST(SharedMapping, OneOwnerAtATimeAndUnmappedWithTheLast) {
  auto first = SharedMapping::map(kBytes, "map the test block");
  auto second = SharedMapping::map(100, "map the test block");
  ASSERT_FALSE(first.error || second.error);
  void* const firstBase = first.value.data();
  void* const secondBase = second.value.data();

  SharedMapping taker(std::move(first.value));
  EXPECT_FALSE(first.value.mapped());
  EXPECT_EQ(first.value.size(), 0u);
  EXPECT_EQ(taker.data(), firstBase);
  EXPECT_EQ(taker.size(), kBytes);

  // Assigned over: the mapping it held goes at once, the taken one stays with its size.
  SharedMapping replaced(std::move(second.value));
  replaced = std::move(taker);
  EXPECT_FALSE(taker.mapped());
  EXPECT_FALSE(stillMapped(secondBase, 100));
  EXPECT_EQ(replaced.data(), firstBase);
  EXPECT_EQ(replaced.size(), kBytes);
  EXPECT_TRUE(stillMapped(firstBase, kBytes));

  { SharedMapping last(std::move(replaced)); }
  EXPECT_FALSE(stillMapped(firstBase, kBytes));
}

TEST(SharedMapping, NothingForNoBytesAndTheErrorSaysWhatFailed) {
  auto none = SharedMapping::map(0, "map the test block");
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.value.mapped());
  EXPECT_EQ(none.value.data(), nullptr);

  auto huge = SharedMapping::map(SIZE_MAX / 2, "map the test block");
  ASSERT_TRUE(huge.error);
  EXPECT_FALSE(huge.value.mapped());
  EXPECT_EQ(huge.error.text().rfind("map the test block: ", 0), 0u) << huge.error.text();
}

}  // namespace
}  // namespace qm
