// A full disk is said once, and so is the room coming back.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/storage_notice.hpp"
#include "support/printed_lines.hpp"

using namespace ostrel;
using ostrel::testing::PrintedLines;

TEST(StorageNotice, KnowsAFullDiskAlongTheChain) {
  struct Case {
    Error e;
    bool full;
  };
  const std::vector<Case> cases = {
      {errnoError("write a.tmp: no space left on device", ENOSPC), true},
      {Error::wrap("save", Error::wrap("config", errnoError("write a.tmp: no space", ENOSPC))), true},
#ifdef EDQUOT
      {errnoError("write a.tmp: disk quota exceeded", EDQUOT), true},
#endif
      {errnoError("open a.tmp: permission denied", EACCES), false},
      // The text alone does not make a full disk.
      {Error("no space left on device"), false},
      // The nearest kind counts: a full disk wrapped as a missing file is not one.
      {Error::wrapWith("gone", Error::withDetail("x", std::errc::no_such_file_or_directory)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoSpace(c.e), c.full) << c.e.message();
}

TEST(StorageNotice, OneLineForAFullDiskAndOneWhenARefusedFileIsSavedAgain) {
  PrintedLines lines;
  StorageNotice notice(lines.sink());
  const Error full = errnoError("write /d/playlist.json.tmp: no space left on device", ENOSPC);

  // Other failures are the caller's to tell; saves while all is well say nothing.
  notice.failed("/d/config.json", errnoError("open /d/config.json.tmp: permission denied", EACCES));
  notice.saved("/d/config.json");
  EXPECT_TRUE(lines.all().empty());
  EXPECT_FALSE(notice.full());

  for (int tick = 0; tick < 5; ++tick) {
    notice.failed("/d/playlist.json", full);
    notice.failed("/d/media/a.mp4", errnoError("write /d/media/a.mp4.tmp failed: no space left on device", ENOSPC));
    // A small file that still fits says nothing about the others.
    notice.saved("/d/config.json");
  }
  EXPECT_TRUE(notice.full());
  EXPECT_EQ(lines.all(), std::vector<std::string>{
                             "storage full, saving paused until there is room again: write /d/playlist.json.tmp: no "
                             "space left on device"});

  notice.saved("/d/media/a.mp4");
  EXPECT_FALSE(notice.full());
  ASSERT_EQ(lines.all().size(), 2u);
  EXPECT_EQ(lines.all()[1], "storage has room again: saving resumed");
  notice.saved("/d/playlist.json");
  EXPECT_EQ(lines.all().size(), 2u);

  // The next time the disk fills up is told again.
  notice.failed("/d/playlist.json", full);
  EXPECT_EQ(lines.all().size(), 3u);
  EXPECT_TRUE(notice.full());
}
