#pragma once
// A fair asynchronous mutex holding a value: waiters get the lock in the order in which they
// asked for it, by direct hand-over, so a newcomer never overtakes a waiter. A lock request
// that is cancelled while it waits leaves the queue; one that is cancelled after the lock was
// handed to it passes the lock on.
//
// Shared objects: safe to call from any thread.
#include "rt/waker.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <mutex>
#include <utility>

namespace vor::rt {

class FairLock {
  struct Node {
    Node* next = nullptr;
    Waker waker;
    bool granted = false;
  };

 public:
  asio::awaitable<void> acquire() {
    Node node;
    {
      std::lock_guard lock(mutex_);
      if (!locked_ && !head_) {
        locked_ = true;
        co_return;
      }
      if (tail_) tail_->next = &node; else head_ = &node;
      tail_ = &node;
    }
    try {
      for (;;) {
        co_await node.waker.async_wait(asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (node.granted) co_return;
      }
    } catch (...) {
      abandon(node);
      throw;
    }
  }

  // Hands the lock to the first waiter, or frees it.
  void release() {
    std::lock_guard lock(mutex_);
    if (Node* n = head_) {
      head_ = n->next;
      if (!head_) tail_ = nullptr;
      n->granted = true;
      n->waker.fire();
    } else {
      locked_ = false;
    }
  }

  // How many wait in the queue; for tests that need a known asking order.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (Node* p = head_; p; p = p->next) ++n;
    return n;
  }

  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_ || head_) return false;
    locked_ = true;
    return true;
  }

 private:
  void abandon(Node& node) {
    bool owned;
    {
      std::lock_guard lock(mutex_);
      owned = node.granted;
      if (!owned) {
        Node** p = &head_;
        Node* prev = nullptr;
        while (*p && *p != &node) {
          prev = *p;
          p = &(*p)->next;
        }
        if (*p) {
          *p = node.next;
          if (tail_ == &node) tail_ = prev;
        }
      }
    }
    if (owned) release();
  }

  std::mutex mutex_;
  bool locked_ = false;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

template <typename T>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->lock_.release();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_;
  };

  asio::awaitable<Guard> lock() {
    co_await lock_.acquire();
    co_return Guard(this);
  }

  std::size_t waiting() { return lock_.waiting(); }

  std::optional<Guard> try_lock() {
    if (lock_.try_acquire()) return Guard(this);
    return std::nullopt;
  }

 private:
  FairLock lock_;
  T value_;
};

}  // namespace vor::rt
