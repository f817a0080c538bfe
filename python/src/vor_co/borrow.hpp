#pragma once
// Borrow state of one Python object: free, any number of shared borrows, or one exclusive
// borrow. It is a single atomic word, so an exclusive borrow also holds against threads
// that run while its holder has released the interpreter lock (recv_blocking).
//
// Shared objects: safe to call from any thread.
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vor::py {

class BorrowFlag {
 public:
  bool try_exclusive() noexcept {
    std::intptr_t expected = FREE;
    return state_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { state_.store(FREE, std::memory_order_release); }

  bool try_shared() noexcept {
    std::intptr_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur == EXCLUSIVE) return false;
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::intptr_t FREE = 0;
  static constexpr std::intptr_t EXCLUSIVE = -1;
  std::atomic<std::intptr_t> state_{FREE};
};

// Exclusive borrow for the length of a scope. When the object is borrowed already,
// ok() is false and RuntimeError "Already borrowed" is pending (needs the interpreter lock).
// The text is fixed word for word: callers and tests compare it
// (test_arguments.py::test_index_calling_back_into_the_same_object_finds_it_borrowed,
// test_awaitable.py::test_recv_blocking_waits_without_the_interpreter_lock_but_keeps_the_borrow).
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    if (!flag.try_exclusive()) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// Shared borrow for the length of a scope; same contract as ExclusiveBorrow with the text
// "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    if (!flag.try_shared()) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace vor::py
