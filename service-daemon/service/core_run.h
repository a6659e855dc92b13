#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/process.h"
#include "service/manager.h"
#include "util/error.h"
#include "util/sync.h"

// The threads and steps of one core run, shared by the start and stop halves of core supervision.
namespace service {

// Counts a run's output pumps that have not ended yet. The run's exitWaiter waits for all of them, so every
// line the core wrote before it ended reaches subscribers before its exited event.
class PumpLatch {
 public:
  explicit PumpLatch(int pumps) : running(pumps) {}

  void ended() {
    {
      std::lock_guard<std::mutex> lock(m);
      --running;
    }
    cv.notify_all();
  }

  // Blocks until every pump has ended. Pumps end once the output is released, after a bounded drain.
  void waitAll() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running <= 0; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  int running;  // guarded by m
};

// Relays each line of one of the child's streams to every subscriber as a log event, reading the next line
// only once the broadcast of the previous ones has returned. After an over-long line it relays nothing more
// from that stream but reads and discards the rest, so the core never blocks on a full pipe. Ends when the
// stream ends or fails, or once the output has been released and drained. Takes no lock of its own.
void outputPump(manager* m, std::shared_ptr<platform::Child> child, platform::Child::Stream stream);

// Reaps the run's process, releases its output, signals done (before taking mu, which a waiting stopLocked
// holds), waits for the run's pumps, clears the manager's core fields if they still belong to this run,
// broadcasts the exited event with no lock held, and refreshes the activity time.
void exitWaiter(manager* m, std::shared_ptr<CoreProcess> proc, std::shared_ptr<util::OneShotEvent> done,
                std::shared_ptr<bool> stopReq, std::shared_ptr<PumpLatch> pumps);

// True when event is absent, already signalled, or signalled within limit; false once the limit has passed.
bool waitClosed(const std::shared_ptr<util::OneShotEvent>& event, std::chrono::nanoseconds limit);

// stopLocked with its two waits as parameters: SIGTERM, wait termGrace for done, SIGKILL, wait killGrace,
// then log that the core did not die. Clears the core fields before signalling. Always succeeds.
util::Error stopRunLocked(manager& m, std::chrono::nanoseconds termGrace, std::chrono::nanoseconds killGrace)
    REQUIRES(m.mu);

// The "code" of the exited event for a wait status: the exit status, -1 for a signal, absent when the wait
// failed.
std::optional<std::int64_t> exitCode(const std::optional<int>& waitStatus);

}  // namespace service
