// Windows side of a run with its error output streamed: CreateProcess
// without a console window, error output through a pipe read on a thread of
// its own, standard input and output on the null device.
#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/child_run.hpp"
#include "base/process_win32.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

std::string errorText(DWORD code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  return n ? trimSpace(std::string(buf, n)) : "error " + std::to_string(code);
}

}  // namespace

Result<ChildExit> runTimedTool(const ChildRun& run) {
  if (run.args.empty()) return fail("invalid command");
  SECURITY_ATTRIBUTES inherit{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return fail("open NUL: " + errorText(GetLastError()));
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0) || !SetHandleInformation(wr, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD e = GetLastError();
    if (rd) CloseHandle(rd);
    if (wr) CloseHandle(wr);
    CloseHandle(nul);
    return fail("pipe: " + errorText(e));
  }
  std::wstring cmdline;
  for (const auto& a : run.args) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += win::quoteArg(win::widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  DWORD e = win::createProcessInheriting(nullptr, cmdline.data(), win::kCreateNoWindow, si, {nul, wr}, pi);
  CloseHandle(wr);
  CloseHandle(nul);
  if (e != 0) {
    CloseHandle(rd);
    return fail("exec: " + quote(run.args[0]) + ": " + errorText(e));
  }
  // The pipe is read on a thread of its own, so that the limit is watched
  // while the tool writes (or holds its output open without writing).
  std::atomic<bool> stop{false};
  std::thread reader;
  try {
    reader = std::thread([&] {
      char buf[8192];
      DWORD n = 0;
      while (!stop && ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) {
        if (run.errorOutput) run.errorOutput(std::string_view(buf, n));
      }
    });
  } catch (const std::system_error& ex) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(rd);
    return fail(std::string("reader: ") + ex.what());
  }
  ChildExit out;
  auto ms = run.timeout.count();
  DWORD waitMs = INFINITE - 1;
  if (ms <= 0) waitMs = 0;
  else if (ms < static_cast<decltype(ms)>(INFINITE)) waitMs = static_cast<DWORD>(ms);
  if (WaitForSingleObject(pi.hProcess, waitMs) != WAIT_OBJECT_0) {
    out.timedOut = true;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    out.failure = "signal: killed";
  } else {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (code != 0) out.failure = "exit status " + std::to_string(code);
  }
  // The pipe ends with the tool (it alone holds the write end); a read still
  // waiting is broken off all the same.
  stop = true;
  CancelIoEx(rd, nullptr);
  reader.join();
  CloseHandle(rd);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return out;
}

}  // namespace ostrel
