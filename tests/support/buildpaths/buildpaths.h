// Where this build put the programs and files that the tests and benchmarks use. They live in one
// generated source file (buildpaths.cpp in the build folder) instead of on every test's compile
// line, so that the test objects carry no path of a checkout or build folder and a fresh checkout
// at another place, or another build folder, takes them from the compiler cache.
#pragma once

namespace buildpaths {
extern const char* const launcher;        // build/vesk-launcher
extern const char* const testLauncher;    // the launcher that reads the tests' variables
extern const char* const signedLauncher;  // the launcher that carries the test release key
extern const char* const fakeCore;        // the stand-in routing core
extern const char* const releaseTool;     // vesk-release
extern const char* const releaseKeyFile;  // the test release key's private half
extern const char* const buildDir;
extern const char* const realCoreDir;     // scripts/core's folder, or "" without the real core
}  // namespace buildpaths

#define VESK_EXE (::buildpaths::launcher)
#define VESK_TEST_EXE (::buildpaths::testLauncher)
#define VESK_SIGNED_EXE (::buildpaths::signedLauncher)
#define VESK_FAKECORE (::buildpaths::fakeCore)
#define VESK_RELEASE_TOOL (::buildpaths::releaseTool)
#define VESK_TEST_RELEASE_KEY_FILE (::buildpaths::releaseKeyFile)
#define VESK_BUILD_DIR (::buildpaths::buildDir)
#define VESK_REAL_CORE_DIR (::buildpaths::realCoreDir)
