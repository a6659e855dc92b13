#pragma once

#include <chrono>

namespace service {

using namespace std::chrono_literals;

// Every write to a client, reply or event, is bounded by this, counted from the start of that write.
inline constexpr std::chrono::nanoseconds kWriteLimit = 5s;
// From SIGTERM to SIGKILL when stopping the core.
inline constexpr std::chrono::nanoseconds kTermGrace = 1500ms;
// From SIGKILL to giving up on the core.
inline constexpr std::chrono::nanoseconds kKillGrace = 3s;
// The accept loop's pause after running out of descriptors or memory: doubles from min to max, and starts
// again at min after a connection was accepted.
inline constexpr std::chrono::nanoseconds kAcceptPauseMin = 5ms;
inline constexpr std::chrono::nanoseconds kAcceptPauseMax = 1s;
// The lifecycle watcher's period.
inline constexpr std::chrono::nanoseconds kLifecycleTick = 5s;

// Line reader sizes: client connections and core output.
inline constexpr std::size_t kConnInitialBytes = 8192;
inline constexpr std::size_t kConnMaxBytes = 262144;
inline constexpr std::size_t kPumpInitialBytes = 65536;
inline constexpr std::size_t kPumpMaxBytes = 1048576;

}  // namespace service
