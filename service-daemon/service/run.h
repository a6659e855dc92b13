#pragma once

#include <memory>

#include "service/config.h"
#include "util/sync.h"

namespace service {

// Blocks SIGTERM and SIGINT and starts the signal watch thread, which signals the returned event at the
// first of them; later ones are absorbed. Call before any other thread starts.
std::shared_ptr<util::OneShotEvent> unixSignals();

// Opens the log, builds the manager, listens, serves until shutdown is complete, then returns.
void runDaemon(std::shared_ptr<util::OneShotEvent> stopEvent, config cfg);

// Asks for an orderly shutdown. Never blocks; a request while one is pending is dropped.
void requestShutdown();

}  // namespace service
