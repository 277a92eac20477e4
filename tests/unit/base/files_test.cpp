// Atomic replacement (the whole new content or the old, never a mix, and no
// temporary file left behind) and reading a file that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <vector>
#include <thread>

#include "base/files.hpp"
#include "support/process.hpp"

using namespace ostrel;

using ostrel::testing::TempDir;

TEST(AtomicWrite, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir d("atomic");
  fs::path f = d.path() / "sub" / "state.json";
  EXPECT_FALSE(writeFileAtomic(f, "x"));  // parent missing and not asked to create it
  ASSERT_TRUE(writeFileAtomic(f, "first", 0600, true));
  ASSERT_TRUE(writeFileAtomic(f, "second", 0600));
  EXPECT_EQ(*readFile(f), "second");
  if (auto mode = ostrel::testing::fileMode(f)) {
    EXPECT_EQ(*mode, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::path(f.string() + ".tmp")));
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir d("concurrent");
  fs::path f = d.path() / "playlist.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      std::string body(20000, static_cast<char>('a' + w));
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(writeFileAtomic(f, body));
    });
  writers.clear();
  auto got = readFile(f);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
}

TEST(ReadFile, AMissingFileIsAnErrorThatSaysSo) {
  TempDir d("missing");
  ASSERT_TRUE(writeFileAtomic(d.path() / "present.txt", "here"));
  for (const fs::path& p : {d.path() / "absent.json", d.path() / "no" / "such" / "folder.json"}) {
    auto r = readFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message().rfind("open " + p.string() + ": ", 0), 0u) << r.error().message();
    ASSERT_NE(r.error().find<std::errc>(), nullptr) << r.error().message();
    EXPECT_EQ(*r.error().find<std::errc>(), std::errc::no_such_file_or_directory) << p;
  }
  EXPECT_EQ(readFile(d.path() / "present.txt").value_or("?"), "here");
}

#ifndef _WIN32
// The cache folder, with the beacon's key and the single-instance key in it,
// is this account's alone: made 0700, closed again when found open, and
// never reached through a link planted in its place.
TEST(PrivateDir, MadeClosedAndNeverThroughALink) {
  TempDir dir("private");
  const auto cache = dir.path() / "data" / "cache";
  ASSERT_TRUE(makePrivateDir(cache));
  EXPECT_EQ(ostrel::testing::fileMode(cache), 0700u);
  EXPECT_EQ(ostrel::testing::fileMode(dir.path() / "data"), 0755u);  // the ancestors keep theirs
  std::filesystem::permissions(cache, std::filesystem::perms(0755));
  ASSERT_TRUE(makePrivateDir(cache));
  EXPECT_EQ(ostrel::testing::fileMode(cache), 0700u);

  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "linked");
  EXPECT_FALSE(makePrivateDir(dir.path() / "linked"));
  EXPECT_EQ(ostrel::testing::fileMode(elsewhere), 0755u);
}
#endif

#ifndef _WIN32
// The previous file keeps its name while it gets the second one: a rename
// over the first name then replaces it in one step.
TEST(LinkAside, BothNamesHoldTheSameFile) {
  TempDir d("link-aside");
  fs::path exe = d.path() / "player";
  fs::path old = d.path() / "player.old";
  ASSERT_TRUE(writeFileAtomic(exe, "build one", 0755));
  ASSERT_TRUE(linkAside(exe, old));
  EXPECT_EQ(*readFile(exe), "build one");
  EXPECT_EQ(*readFile(old), "build one");
  EXPECT_TRUE(fs::equivalent(exe, old));
  ASSERT_TRUE(writeFileAtomic(exe, "build two", 0755));
  EXPECT_EQ(*readFile(exe), "build two");
  EXPECT_EQ(*readFile(old), "build one");
  // A second name that is taken, or a file that is not there, cannot be linked.
  EXPECT_FALSE(linkAside(exe, old));
  EXPECT_FALSE(linkAside(d.path() / "missing", d.path() / "missing.old"));
}
#endif
