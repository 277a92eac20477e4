#pragma once
// Where this build put its programs, and where the source tree is. The
// values come from one source file generated into each build folder, never
// from compile definitions: the compile lines of the tests are then the same
// in every checkout, so a compiler cache serves a fresh clone in another
// folder. The names stay those of the definitions they replace; each is a
// null-terminated text, empty where that program is not part of this build.

namespace ostrel::testing::build {

const char* sourceDir();
const char* version();
const char* playerBin();
const char* playerOldBin();
const char* playerNewBin();
const char* releaseBin();
const char* serviceBin();
const char* serviceContentDir();
const char* testUpdateKeyFile();
const char* testChildBin();
// The library that makes one host name resolve as a file says (LD_PRELOAD).
const char* resolveShim();
const char* windowsExe();
const char* winePrefix();

}  // namespace ostrel::testing::build

#define OSTREL_SOURCE_DIR (::ostrel::testing::build::sourceDir())
#define OSTREL_VERSION (::ostrel::testing::build::version())
#define OSTREL_PLAYER_BIN (::ostrel::testing::build::playerBin())
#define OSTREL_PLAYER_OLD_BIN (::ostrel::testing::build::playerOldBin())
#define OSTREL_PLAYER_NEW_BIN (::ostrel::testing::build::playerNewBin())
#define OSTREL_RELEASE_BIN (::ostrel::testing::build::releaseBin())
#define OSTREL_SERVICE_BIN (::ostrel::testing::build::serviceBin())
#define OSTREL_SERVICE_CONTENT_DIR (::ostrel::testing::build::serviceContentDir())
#define OSTREL_TEST_UPDATE_KEY_FILE (::ostrel::testing::build::testUpdateKeyFile())
#define OSTREL_TEST_CHILD (::ostrel::testing::build::testChildBin())
#define OSTREL_WINDOWS_EXE (::ostrel::testing::build::windowsExe())
#define OSTREL_WINE_PREFIX (::ostrel::testing::build::winePrefix())
