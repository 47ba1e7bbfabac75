#pragma once
// The branch pointer of a type handle (ArrayRef, MapRef, TextRef). It counts
// the handles naming a branch, so that a type collected by garbage
// collection is given back once no handle names it any more.

namespace vellumtide::ycrdt {

struct Branch;

// Adds or drops one handle of `branch` (null: nothing); any thread.
void retain_branch(Branch* branch) noexcept;
void release_branch(Branch* branch) noexcept;

class BranchHandle {
 public:
  explicit BranchHandle(Branch* branch) noexcept : branch_(branch) { retain_branch(branch_); }
  BranchHandle(const BranchHandle& other) noexcept : branch_(other.branch_) { retain_branch(branch_); }
  BranchHandle(BranchHandle&& other) noexcept : branch_(other.branch_) { other.branch_ = nullptr; }
  BranchHandle& operator=(BranchHandle other) noexcept {
    Branch* held = branch_;
    branch_ = other.branch_;
    other.branch_ = held;
    return *this;
  }
  ~BranchHandle() { release_branch(branch_); }

  Branch* get() const noexcept { return branch_; }
  Branch* operator->() const noexcept { return branch_; }
  operator Branch*() const noexcept { return branch_; }  // NOLINT: a handle is used as its branch
  bool operator==(const BranchHandle& other) const noexcept { return branch_ == other.branch_; }

 private:
  Branch* branch_;
};

}  // namespace vellumtide::ycrdt
