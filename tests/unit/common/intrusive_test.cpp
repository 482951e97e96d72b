// The intrusive list: the order nodes are linked in, a node taken from the middle, and a
// list's nodes handed to another head as the deadline wheel's visits do.
#include "common/intrusive.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

struct Item : IntrusiveLink {
  explicit Item(int v) : value(v) {}
  int value;
};

// The values from the head round to it.
std::vector<int> walk(const IntrusiveLink& head) {
  std::vector<int> values;
  for (const IntrusiveLink* at = head.next(); at != &head; at = at->next()) {
    values.push_back(static_cast<const Item*>(at)->value);
  }
  return values;
}

TEST(IntrusiveLink, LinkedInOrderUnlinkedAnywhereAndHandedOver) {
  IntrusiveLink head;
  EXPECT_FALSE(head.linked());
  Item a(1), b(2), c(3);
  for (Item* item : {&a, &b, &c}) item->linkBefore(head);
  EXPECT_TRUE(head.linked());
  EXPECT_EQ(walk(head), (std::vector<int>{1, 2, 3}));

  b.unlink();
  EXPECT_FALSE(b.linked());
  EXPECT_EQ(walk(head), (std::vector<int>{1, 3}));
  b.unlink();  // unlinked twice: nothing changes
  EXPECT_EQ(walk(head), (std::vector<int>{1, 3}));

  // A second head joins the ring, the first leaves it: the nodes now belong to the second.
  IntrusiveLink other;
  other.linkBefore(head);
  head.unlink();
  EXPECT_FALSE(head.linked());
  EXPECT_EQ(walk(other), (std::vector<int>{1, 3}));
  b.linkBefore(other);
  EXPECT_EQ(walk(other), (std::vector<int>{1, 3, 2}));
  while (other.linked()) other.next()->unlink();
  EXPECT_FALSE(a.linked() || b.linked() || c.linked());
}

}  // namespace
}  // namespace qm
