// The test programs' entry point (in place of GoogleTest's own main). A test program doubles as
// core mode: tunnel start runs its own executable with "--core", which in a test is the test
// program, so that the tests exercise the same runCore as the launcher. Both end like the
// launcher: tests leave detached background tasks running (a check, a session monitor), and
// returning from main would destroy process-wide objects under their feet while they still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/log.h"
#include "config/config.h"
#include "core/coreconfig.h"
#include "core/coremode.h"
#include "platform/protected.h"
#include "util/task.h"

int main(int argc, char** argv) {
  // Parallel tests keep their protected core folders apart.
  vesk::useTestProtectedBase();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--core") != args.end()) {
    const auto flags = vesk::parseFlags(vesk::filterArgs(args));
    if (!flags) return 2;
    // The tests' communities sign their configurations, and with them the core, with the test key;
    // their nodes carry the stand-in core's knobs.
    vesk::setReleaseKey(VESK_TEST_RELEASE_KEY);
    vesk::acceptStandInKnobs();
    vesk::endProcess(vesk::runCoreMode(*flags));
  }
  ::testing::InitGoogleTest(&argc, argv);
  vesk::endProcess(RUN_ALL_TESTS());
}
