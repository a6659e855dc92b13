#pragma once

#include <cstddef>
#include <functional>

#include "util/error.h"

namespace util {

// Stack size of the daemon's own threads. Small, because the daemon runs one thread per client connection
// and nothing it runs recurses on input.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = 1024 * 1024;  // sanitizers make frames several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kThreadStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kThreadStackBytes = 128 * 1024;
#endif
#else
inline constexpr std::size_t kThreadStackBytes = 128 * 1024;
#endif

// Caps glibc's malloc arenas: the daemon runs a thread per connection, and per-thread arenas would keep
// their memory after the threads end. Call once at start-up, before threads start.
void limitMallocArenas();

// Starts a detached thread running fn with the given stack size. fn owns everything it uses (captured by
// value or through shared_ptr). Any exception fn lets out is caught and swallowed, so no thread ends the
// process. Returns an error, and runs nothing, when the thread could not be created.
Error startThread(std::function<void()> fn, std::size_t stackBytes = kThreadStackBytes);

}  // namespace util
