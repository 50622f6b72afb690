// std::mutex and its locks with the thread-safety attributes libstdc++ leaves
// out, so members marked GUARDED_BY(mu) are checked against them.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace zp {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A Mutex held as std::unique_lock holds it: it can be let go and taken again
// within its scope, and a std::condition_variable waits on native().
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }
  bool owns_lock() const { return lk_.owns_lock(); }

  // For std::condition_variable: a wait gives the mutex back before it
  // returns, so to the analysis it stays held throughout.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Lets go of a UniqueLock that holds mu for its scope, and takes it back at
// the end: for a lock a function was handed by its caller, which the
// analysis cannot see let go and taken again otherwise.
class SCOPED_CAPABILITY Unlocked {
 public:
  Unlocked(UniqueLock& lk, [[maybe_unused]] Mutex& mu) RELEASE(mu) : lk_(lk) { lk_.unlock(); }
  ~Unlocked() RELEASE() { lk_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  UniqueLock& lk_;
};

}  // namespace zp
