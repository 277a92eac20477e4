// The Windows side of the guardian's handles. The folder is held open
// without delete sharing, so it can be neither renamed nor replaced while
// the guardian works in it; every file in it is opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so a link or junction is opened itself and
// judged by what the handle shows, never followed.
#include <windows.h>
#include <aclapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "guardian/handles.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

namespace {

struct NothingThere {};

Error winError(const std::string& what, const fs::path& p, DWORD err) {
  std::string message = what + " " + p.string() + ": error " + std::to_string(err);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error::withDetail(std::move(message), NothingThere{});
  return Error(std::move(message));
}

class Handle {
public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openEntry(const fs::path& p, DWORD access, DWORD disposition, DWORD share = kShareAll) {
  return CreateFileW(p.wstring().c_str(), access, share, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A plain file: not a folder, not a link or junction.
bool plainFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ==
         0;
}

bool privilegedSid(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Owned by SYSTEM or Administrators, and no allow entry lets anyone else
// change the content, the protection or the owner.
Result<void> privilegedOnly(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail("reading its protection failed: error " + std::to_string(rc));
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } freeSd{sd};
  if (!privilegedSid(owner)) return fail("not owned by SYSTEM or Administrators");
  if (dacl == nullptr) return fail("no access list: everybody may write it");
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                 WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return fail("unreadable access list");
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrite) != 0 && !privilegedSid(reinterpret_cast<PSID>(&allowed->SidStart)))
      return fail("writable by accounts other than SYSTEM and Administrators");
  }
  return {};
}

Result<void> writeAll(HANDLE h, std::string_view data, const fs::path& shown) {
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr) || n == 0) return fail(winError("write", shown, GetLastError()));
    off += n;
  }
  return {};
}

}  // namespace

bool notFound(const Error& e) { return e.find<NothingThere>() != nullptr; }

DirHandle::DirHandle(DirHandle&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = nullptr; }

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = nullptr;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool DirHandle::valid() const { return handle_ != nullptr; }

Result<DirHandle> DirHandle::open(const fs::path& dir) {
  // No delete sharing: while this handle is open nobody renames the folder
  // away or puts a junction in its place.
  HANDLE h = CreateFileW(dir.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", dir, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return fail(dir.string() + " is not a plain folder");
  }
  DirHandle d;
  d.handle_ = h;
  d.path_ = dir;
  return d;
}

Result<void> DirHandle::checkPrivileged() const { return {}; }

bool DirHandle::exists(const std::string& name) const {
  if (!bareFileName(name)) return false;
  Handle h(openEntry(path_ / name, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  return h.ok() || GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool DirHandle::isSingleRegularFile(const std::string& name) const {
  if (!bareFileName(name)) return false;
  Handle h(openEntry(path_ / name, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info{};
  return h.ok() && GetFileInformationByHandle(h.get(), &info) && plainFile(info) && info.nNumberOfLinks == 1;
}

Result<std::string> DirHandle::readRegular(const std::string& name, uint64_t cap, Trust trust) const {
  const fs::path p = path_ / name;
  if (!bareFileName(name)) return fail(winError("open", p, ERROR_INVALID_NAME));
  Handle h(openEntry(p, GENERIC_READ | READ_CONTROL, OPEN_EXISTING, FILE_SHARE_READ));
  if (!h.ok()) return fail(winError("open", p, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(winError("stat", p, GetLastError()));
  if (!plainFile(info) || GetFileType(h.get()) != FILE_TYPE_DISK) return fail("not a regular file");
  if (trust == Trust::Privileged) {
    if (auto r = privilegedOnly(h.get()); !r) return fail(r.error());
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > cap) return fail(fmt::format("too large ({} bytes)", size));
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cap + 1, size + 4096));
  std::string data(want, '\0');
  size_t got = 0;
  while (got < want) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(want - got, 1u << 20));
    DWORD n = 0;
    if (!ReadFile(h.get(), data.data() + got, chunk, &n, nullptr)) return fail(winError("read", p, GetLastError()));
    if (n == 0) break;
    got += n;
  }
  if (got > cap) return fail("exceeds size cap");
  data.resize(got);
  return data;
}

void DirHandle::removeFile(const std::string& name) const {
  if (!bareFileName(name)) return;
  // The entry itself (a link, never its target), and never a folder.
  Handle h(openEntry(path_ / name, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.ok() || !GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return;
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del);
}

Result<void> DirHandle::replaceFile(const std::string& name, std::string_view data, unsigned /*mode*/) const {
  const fs::path target = path_ / name;
  if (!bareFileName(name)) return fail(winError("open", target, ERROR_INVALID_NAME));
  const fs::path tmp = path_ / (name + "." + randomHex() + ".tmp");
  // CREATE_NEW fails on anything already there, a link included.
  Handle h(CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.ok()) return fail(winError("create", tmp, GetLastError()));
  auto undo = [&](Error e) {
    FILE_DISPOSITION_INFO del{};
    del.DeleteFile = TRUE;
    (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del);
    return fail(std::move(e));
  };
  if (auto r = writeAll(h.get(), data, tmp); !r) return undo(r.error());
  if (!FlushFileBuffers(h.get())) return undo(winError("flush", tmp, GetLastError()));
  // Renamed through the handle: the file written is the file that lands.
  const std::wstring to = target.wstring();
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
  auto* ren = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ren->ReplaceIfExists = TRUE;
  ren->RootDirectory = nullptr;
  ren->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(ren->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(h.get(), FileRenameInfo, ren, static_cast<DWORD>(buf.size())))
    return undo(winError("rename", tmp, GetLastError()));
  return {};
}

Result<void> DirHandle::appendFile(const std::string& name, std::string_view data) const {
  const fs::path p = path_ / name;
  if (!bareFileName(name)) return fail(winError("open", p, ERROR_INVALID_NAME));
  Handle h(openEntry(p, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, FILE_SHARE_READ));
  if (!h.ok()) return fail(winError("open", p, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || !plainFile(info) || info.nNumberOfLinks != 1)
    return fail(p.string() + " is not a plain file with a single name");
  return writeAll(h.get(), data, p);
}

}  // namespace ostrel::guardian
