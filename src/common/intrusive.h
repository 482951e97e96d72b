// An intrusive circular doubly linked list, for objects that must be listed without allocating.
#pragma once

namespace qm {

// A node of the list, two pointers, that a listed type derives from. A list's head is a node of
// its own: the list is empty when the head points at itself, as an unlinked node does. A linked
// node must not move (it cannot be copied or moved at all).
class IntrusiveLink {
 public:
  IntrusiveLink() = default;
  IntrusiveLink(const IntrusiveLink&) = delete;
  IntrusiveLink& operator=(const IntrusiveLink&) = delete;

  // Of a head: the list is not empty.
  bool linked() const { return next_ != this; }
  // Of a head: the first node, or the head itself when the list is empty.
  IntrusiveLink* next() const { return next_; }

  // At the end of the list whose head is `head`: just before it in the ring.
  void linkBefore(IntrusiveLink& head) {
    prev_ = head.prev_;
    next_ = &head;
    head.prev_->next_ = this;
    head.prev_ = this;
  }
  void unlink() {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }

 private:
  IntrusiveLink* prev_ = this;
  IntrusiveLink* next_ = this;
};

}  // namespace qm
