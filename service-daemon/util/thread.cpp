#include "util/thread.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace util {

namespace {

// Threads run on stacks of our own, and a reaper thread joins each finished thread and unmaps its stack.
// glibc would otherwise keep up to 40 MiB of finished threads' stacks cached, so a burst of a thousand
// connections would leave the daemon megabytes larger for good.
struct Stack {
  void* base = nullptr;
  std::size_t bytes = 0;
};

struct Finished {
  pthread_t tid;
  Stack stack;
};

struct Reaper {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Finished> finished;  // guarded by m
  bool started = false;            // guarded by m
};

Reaper& reaper() {
  static Reaper* const r = new Reaper;  // lives as long as the process; never destroyed
  return *r;
}

struct Start {
  std::function<void()> fn;
  Stack stack;
};

void reapLoop() {
  Reaper& r = reaper();
  std::vector<Finished> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.m);
      r.cv.wait(lock, [&] { return !r.finished.empty(); });
      batch.swap(r.finished);
    }
    for (const Finished& f : batch) {
      pthread_join(f.tid, nullptr);
      munmap(f.stack.base, f.stack.bytes);
    }
    batch.clear();
    // Hand freed heap pages back as well: connection buffers come and go with their threads.
    malloc_trim(0);
  }
}

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  try {
    start->fn();
  } catch (...) {
    // A thread never ends the process; whatever went wrong stays inside it.
  }
  Finished f{pthread_self(), start->stack};
  start.reset();  // destroys what fn captured while this thread still runs
  Reaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.m);
    r.finished.push_back(f);
  }
  r.cv.notify_one();
  return nullptr;
}

void* reaperMain(void*) {
  reapLoop();
  return nullptr;
}

// Starts the reaper on first use, with glibc's own stack (it never ends).
Error ensureReaper() {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.started) return {};
  r.finished.reserve(64);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return sysError("pthread_attr_init", "", rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, reaperMain, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return sysError("pthread_create", "", rc);
  r.started = true;
  return {};
}

}  // namespace

void limitMallocArenas() { mallopt(M_ARENA_MAX, 2); }

Error startThread(std::function<void()> fn, std::size_t stackBytes) {
  if (Error e = ensureReaper(); !e.ok()) return e;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stackBytes = (stackBytes + page - 1) / page * page;
  const std::size_t total = stackBytes + page;  // one guard page below the stack
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return sysError("mmap", "thread stack", errno);
  mprotect(base, page, PROT_NONE);  // best effort: a stack overflow then faults instead of corrupting memory

  auto* start = new (std::nothrow) Start{std::move(fn), Stack{base, total}};
  if (start == nullptr) {
    munmap(base, total);
    return Error::failure("start thread: out of memory");
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    delete start;
    munmap(base, total);
    return sysError("pthread_attr_init", "", rc);
  }
  pthread_attr_setstack(&attr, static_cast<char*>(base) + page, stackBytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    munmap(base, total);
    return sysError("pthread_create", "", rc);
  }
  return {};
}

}  // namespace util
