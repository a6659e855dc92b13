/*
 * Limits malloc arenas, parses the arguments, installs the signal stop event, runs the daemon,
 * then exits with status 0.
 */
#include "service/config.h"
#include "service/log.h"
#include "service/run.h"
#include "util/thread.h"

int main(int argc, char** argv) {
  util::limitMallocArenas();
  service::config cfg = service::parseArgs(argc, argv);
  auto stopEvent = service::unixSignals();
  service::runDaemon(std::move(stopEvent), std::move(cfg));
  service::exitProcess(0);
}
