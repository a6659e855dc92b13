/*
 * Checks that the encoded status snapshot follows the manager's installed core. With no core, or
 * with a reaped one, it reports running false, a null pid and an empty mode. A live core reports
 * its pid and mode.
 */
#include "service/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "service/version.h"

namespace service {
namespace {

TEST(StatusSnapshot, ReflectsCoreFields) {
  struct Case {
    std::string name;
    bool withRun;
    bool reaped;
    std::string want;  // the encoded snapshot, without "version"
  };
  const std::vector<Case> cases = {
      {"no core", false, false, R"({"mode":"","pid":null,"protocol":2,"running":false,"version":)"},
      {"running core", true, false, R"({"mode":"m1","pid":812,"protocol":2,"running":true,"version":)"},
      // Reaped but not yet cleared by its exitWaiter: reported as gone.
      {"reaped core", true, true, R"({"mode":"","pid":null,"protocol":2,"running":false,"version":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager m("/bin/true");
    if (c.withRun) {
      auto run = std::make_shared<CoreProcess>();
      run->pid = 812;
      run->launched = true;
      // Only reaped differs between the second and third cases, so the third shows that this flag
      // alone hides an installed core.
      run->reaped = c.reaped;
      util::MutexLock lock(m.mu);
      m.proc = run;
      m.done = std::make_shared<util::OneShotEvent>();
      m.stopReq = std::make_shared<bool>(false);
      m.mode = "m1";
    }
    // Keys come out in sorted order, so version is last; the build's value is appended here with
    // the closing brace and the line end.
    std::string want = c.want + "\"" + version + "\"}\n";
    EXPECT_EQ(protocol::encode(m.statusData()), want);
  }
}

}  // namespace
}  // namespace service
