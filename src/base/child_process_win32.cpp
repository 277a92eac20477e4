// Windows side of long-running children: the child runs in a job of its own,
// so that a cancellation ends it with everything it started; taskkill over
// its tree and a direct kill follow for a child the job could not hold.
#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/proc.hpp"
#include "base/process_win32.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

std::string childErrorText(DWORD code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  return n ? trimSpace(std::string(buf, n)) : "error " + std::to_string(code);
}

struct ChildHandle {
  HANDLE h = nullptr;
  ChildHandle() = default;
  explicit ChildHandle(HANDLE v) : h(v) {}
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() {
    if (h) CloseHandle(h);
  }
};

// This process's environment with the extra entries appended, as the
// double-NUL-terminated UTF-16 block CreateProcessW takes.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      block.append(p);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& e : extra) {
    block += win::widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// taskkill over the tree, then the child itself: what the job missed.
void killChildTree(DWORD pid, HANDLE process) {
  wchar_t sysDir[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryW(sysDir, MAX_PATH);
  std::wstring taskkill = (n > 0 && n < MAX_PATH ? std::wstring(sysDir) + L"\\" : std::wstring()) + L"taskkill.exe";
  std::wstring cmd = win::quoteArg(taskkill) + L" /T /F /PID " + std::to_wstring(pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (win::createProcessInheriting(nullptr, cmd.data(), win::kCreateNoWindow, si, {}, pi) == 0) {
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  TerminateProcess(process, 1);
}

}  // namespace

Result<void> runChild(const Context& ctx, const ChildCommand& child) {
  if (child.args.empty()) return fail("invalid command");
  if (auto e = ctx.err()) return fail(*e);
  std::string prog = child.args[0];
  bool hasFolder = prog.find_first_of("\\/") != std::string::npos;
  if (!hasFolder) {
    std::string found = lookPath(prog);
    if (found.empty()) return fail("exec: " + quote(prog) + ": executable file not found in %PATH%");
    prog = found;
  }
  std::wstring cmdline = win::quoteArg(win::widen(prog));
  for (size_t i = 1; i < child.args.size(); ++i) cmdline += L" " + win::quoteArg(win::widen(child.args[i]));
  std::wstring env = environmentBlock(child.extraEnv);
  std::wstring dir = win::widen(child.workDir);

  // The child writes to our standard output (the log capture's pipe) and
  // reads nothing.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::vector<HANDLE> inherit;
  HANDLE outDup = nullptr;
  if (out && out != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &outDup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    inherit.push_back(outDup);
  }
  ChildHandle outHandle(outDup);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = outDup;
  si.hStdError = outDup;

  // Started suspended, so that it is in the job before it can start anything.
  ChildHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info);
  }
  DWORD flags = win::kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  DWORD e = 0;
  {
    // createProcessInheriting takes no environment or folder: the call is
    // made here, with the handle list built the same way.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<std::byte[]>(size ? size : 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    bool listMade = !inherit.empty() && size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    bool haveList = listMade && UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                          inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    if (haveList) six.lpAttributeList = attrs;
    six.StartupInfo.cb = haveList ? sizeof six : sizeof si;
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, haveList ? TRUE : FALSE,
                        flags | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &six.StartupInfo, &pi)) {
      e = GetLastError();
    }
    if (listMade) DeleteProcThreadAttributeList(attrs);
  }
  if (e != 0) return fail("fork/exec " + prog + ": " + childErrorText(e));
  ChildHandle process(pi.hProcess), thread(pi.hThread);
  if (job.h && !AssignProcessToJobObject(job.h, pi.hProcess)) {
    CloseHandle(job.h);
    job.h = nullptr;
  }
  ResumeThread(pi.hThread);

  // The end of the context wakes the wait at once.
  auto wake = std::shared_ptr<void>(CreateEventW(nullptr, TRUE, FALSE, nullptr), [](void* h) {
    if (h) CloseHandle(h);
  });
  Context::Registration onEnd = ctx.onDone([wake] {
    if (wake) SetEvent(wake.get());
  });
  HANDLE waitOn[2] = {pi.hProcess, wake.get()};
  DWORD w = WaitForMultipleObjects(wake ? 2 : 1, waitOn, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (code == 0) return {};
    return fail("exit status " + std::to_string(code));
  }
  if (job.h) TerminateJobObject(job.h, 1);
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) killChildTree(pi.dwProcessId, pi.hProcess);
  WaitForSingleObject(pi.hProcess, static_cast<DWORD>(child.killGrace.count()));
  if (auto err = ctx.err()) return fail(*err);
  return fail("wait: " + childErrorText(GetLastError()));
}

}  // namespace ostrel
