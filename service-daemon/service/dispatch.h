#pragma once

#include "protocol/json.h"
#include "util/error.h"

namespace service {

// Setting the system proxy is a macOS feature; here it always fails with "setProxy is macOS-only" and ignores
// its payload (which may be null).
util::Error setMacProxy(const protocol::Value* payload);

}  // namespace service
