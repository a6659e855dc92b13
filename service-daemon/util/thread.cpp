#include "util/thread.h"

#include <pthread.h>

#include <memory>

namespace util {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (...) {
    // A thread never ends the process; whatever went wrong stays inside it.
  }
  return nullptr;
}

}  // namespace

Error startThread(std::function<void()> fn, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return sysError("pthread_attr_init", "", rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackBytes);
  auto* heapFn = new (std::nothrow) std::function<void()>(std::move(fn));
  if (heapFn == nullptr) {
    pthread_attr_destroy(&attr);
    return Error::failure("start thread: out of memory");
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapFn;
    return sysError("pthread_create", "", rc);
  }
  return {};
}

}  // namespace util
