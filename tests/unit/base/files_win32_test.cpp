// The Windows file helpers under Windows' own rules: replacing a file that a
// reader holds open (allowed only when the reader shares deletion), names
// outside the ANSI code page, and folders made one level at a time.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

using testing::TempDir;

// A reader of the file, holding it open with the given sharing.
class OpenReader {
public:
  OpenReader(const fs::path& p, DWORD share) {
    h_ = ::CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~OpenReader() { close(); }
  OpenReader(const OpenReader&) = delete;
  OpenReader& operator=(const OpenReader&) = delete;

  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (open()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // What the handle reads from the start.
  std::string content() const {
    ::SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }

private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWriteWin32, ReplacesAFileWhoseReaderSharesDeletion) {
  // readFile's own way of opening, and the way a browser is expected to
  // read a page the player rewrites.
  // Replacing an open file takes the rename with POSIX semantics; a plain
  // MoveFileEx refuses any target that is open, however it is shared.
  if (testing::underWine() && !testing::canReplaceOpenFiles())
    GTEST_SKIP() << "Wine lacks POSIX-semantics rename (FileRenameInfoEx) to replace a file a reader holds open";
  TempDir d("replace-open");
  const fs::path f = d.path() / "playlist.json";
  ASSERT_TRUE(writeFileAtomic(f, "old content"));
  OpenReader reader(f, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader.open()) << ::GetLastError();
  auto r = writeFileAtomic(f, "new content");
  ASSERT_TRUE(r) << r.error().message();
  // The reader keeps the file it opened; everyone after it gets the new one.
  EXPECT_EQ(reader.content(), "old content");
  EXPECT_EQ(readFile(f).value_or("?"), "new content");
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"playlist.json"});
  reader.close();
  // With the old file let go of, the next replacement works as well.
  ASSERT_TRUE(writeFileAtomic(f, "third"));
  EXPECT_EQ(readFile(f).value_or("?"), "third");
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"playlist.json"});
}

TEST(AtomicWriteWin32, AReaderThatForbidsDeletionFailsTheReplacementCleanly) {
  TempDir d("replace-locked");
  const fs::path f = d.path() / "config.json";
  ASSERT_TRUE(writeFileAtomic(f, "old content"));
  {
    OpenReader reader(f, FILE_SHARE_READ);  // as most programs open a file to read
    ASSERT_TRUE(reader.open()) << ::GetLastError();
    auto r = writeFileAtomic(f, "new content");
    if (r && testing::underWine())
      GTEST_SKIP() << "Wine lacks the sharing check on rename: it replaced a file open without FILE_SHARE_DELETE";
    ASSERT_FALSE(r) << "replaced a file whose reader forbids it";
    EXPECT_EQ(r.error().message().rfind("rename ", 0), 0u) << r.error().message();
    ASSERT_NE(r.error().find<std::errc>(), nullptr);
    EXPECT_EQ(*r.error().find<std::errc>(), std::errc::permission_denied) << r.error().message();
    // Nothing half done: the old content, and no temporary file.
    EXPECT_EQ(reader.content(), "old content");
    EXPECT_EQ(names(d.path()), std::vector<std::string>{"config.json"});
  }
  ASSERT_TRUE(writeFileAtomic(f, "new content"));
  EXPECT_EQ(readFile(f).value_or("?"), "new content");
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"config.json"});
}

TEST(FilesWin32, NamesOutsideTheAnsiCodePage) {
  TempDir d("unicode");
  // "café", Japanese and Cyrillic: none of them fits one ANSI code page.
  const fs::path folder = d.path() / fs::path(L"caf\u00e9 \u65e5\u672c \u0434\u043e\u043c") / L"\u0444\u0430\u0439\u043b";
  const fs::path f = folder / L"\u8868\u793a.json";
  ASSERT_TRUE(makeDirs(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(writeFileAtomic(f, "{\"ok\":true}"));
  EXPECT_EQ(readFile(f).value_or("?"), "{\"ok\":true}");
  std::FILE* in = openFile(f, "rb");
  ASSERT_NE(in, nullptr);
  char buf[32] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf, in);
  std::fclose(in);
  EXPECT_EQ(std::string(buf, n), "{\"ok\":true}");
  // The file was written under exactly that name, not a mangled one.
  std::vector<fs::path> listed;
  for (const auto& e : fs::directory_iterator(folder)) listed.push_back(e.path().filename());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].wstring(), L"\u8868\u793a.json");
}

TEST(FilesWin32, MakeDirsMakesEveryLevelAndRefusesAFileInTheWay) {
  TempDir d("dirs");
  const fs::path deep = d.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep)) << "an existing folder is no error";
  ASSERT_TRUE(writeFileAtomic(d.path() / "file", "x"));
  auto r = makeDirs(d.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("mkdir ", 0), 0u) << r.error().message();
  // A parent made on request, as writers of new files ask for it.
  ASSERT_TRUE(writeFileAtomic(d.path() / "x" / "y" / "z.txt", "z", 0644, true));
  EXPECT_EQ(readFile(d.path() / "x" / "y" / "z.txt").value_or("?"), "z");
}

}  // namespace
}  // namespace ostrel
