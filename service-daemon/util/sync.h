#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// Lock annotations, checked at compile time by clang's -Wthread-safety (the clang-tsa preset).
#if defined(__clang__)
#define SVCD_TSA(x) __attribute__((x))
#else
#define SVCD_TSA(x)
#endif
#define CAPABILITY(x) SVCD_TSA(capability(x))
#define SCOPED_CAPABILITY SVCD_TSA(scoped_lockable)
#define GUARDED_BY(x) SVCD_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) SVCD_TSA(pt_guarded_by(x))
#define ACQUIRE(...) SVCD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SVCD_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) SVCD_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SVCD_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) SVCD_TSA(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SVCD_TSA(no_thread_safety_analysis)

namespace util {

// A std::mutex the thread-safety analysis can see. Lock it only through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  std::mutex& native() { return m; }

 private:
  std::mutex m;
};

// Holds a Mutex for the lifetime of the guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : m(mu) { m.lock(); }
  ~MutexLock() RELEASE() { m.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m;
};

// A mutex and condition variable that several events share, so that one thread can wait for any of them.
struct Notifier {
  std::mutex m;
  std::condition_variable cv;
};

// Unsignalled at first, signalled once, then signalled for good. Any number of threads may wait for it,
// with or without a limit; a wait on a signalled event returns at once.
class OneShotEvent {
 public:
  explicit OneShotEvent(std::shared_ptr<Notifier> n = std::make_shared<Notifier>()) : notifier(std::move(n)) {}

  void signal() {
    {
      std::lock_guard<std::mutex> lock(notifier->m);
      set = true;
    }
    notifier->cv.notify_all();
  }

  bool isSet() const {
    std::lock_guard<std::mutex> lock(notifier->m);
    return set;
  }

  void wait() {
    std::unique_lock<std::mutex> lock(notifier->m);
    notifier->cv.wait(lock, [&] { return set; });
  }

  // True when the event is, or becomes, signalled before the limit passes.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(notifier->m);
    return notifier->cv.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return set; });
  }

  const std::shared_ptr<Notifier>& sharedNotifier() const { return notifier; }

 private:
  friend class OneSlotRequest;
  std::shared_ptr<Notifier> notifier;
  bool set = false;  // guarded by notifier->m
};

// Holds at most one pending post that carries no data. Posting never blocks; a post to a full slot is
// dropped. A waiter takes the pending post out.
class OneSlotRequest {
 public:
  explicit OneSlotRequest(std::shared_ptr<Notifier> n = std::make_shared<Notifier>()) : notifier(std::move(n)) {}

  void post() {
    {
      std::lock_guard<std::mutex> lock(notifier->m);
      pending = true;
    }
    notifier->cv.notify_all();
  }

  // Takes the pending post, if there is one.
  bool take() {
    std::lock_guard<std::mutex> lock(notifier->m);
    bool was = pending;
    pending = false;
    return was;
  }

  // Waits until the event is signalled or a post is pending, whichever comes first; a pending post is taken.
  // The two must share one Notifier.
  void waitEither(OneShotEvent& event) {
    std::unique_lock<std::mutex> lock(notifier->m);
    notifier->cv.wait(lock, [&] { return event.set || pending; });
    if (!event.set) pending = false;
  }

  const std::shared_ptr<Notifier>& sharedNotifier() const { return notifier; }

 private:
  std::shared_ptr<Notifier> notifier;
  bool pending = false;  // guarded by notifier->m
};

}  // namespace util
