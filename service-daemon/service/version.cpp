#include "service/version.h"

namespace service {

const char version[] = SVCD_VERSION;

}  // namespace service
