#pragma once

namespace service {

// The build's version string, fixed by the build (the CMake cache setting "version").
extern const char version[];

}  // namespace service
