// Windows side of running external tools: CreateProcess without a console
// window, standard output and error captured together through one pipe.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/process_win32.hpp"

namespace ostrel {

namespace {

using win::createProcessInheriting;
using win::quoteArg;
using win::widen;

std::string lastErrorText(DWORD code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  return n ? trimSpace(std::string(buf, n)) : "error " + std::to_string(code);
}

// Reads a pipe to its end on a thread of its own, so that the caller can
// watch a deadline instead of sitting in ReadFile for as long as anything
// holds the write end open.
class PipeReader {
 public:
  // Starts reading `rd`, which stays the caller's to close after the reader
  // is gone. Null with `err` set when the reader cannot be started.
  static std::unique_ptr<PipeReader> start(HANDLE rd, std::string& err) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) {
      err = lastErrorText(GetLastError());
      return nullptr;
    }
    std::unique_ptr<PipeReader> r(new PipeReader(rd, done));
    try {
      r->thread_ = std::thread([p = r.get()] { p->run(); });
    } catch (const std::system_error& ex) {
      err = ex.what();
      return nullptr;
    }
    return r;
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    finish();
    if (HANDLE t = self_.exchange(nullptr)) CloseHandle(t);
    CloseHandle(done_);
  }

  // Signalled once the reader has stopped reading.
  HANDLE done() const { return done_; }

  // Gives the reader `graceMs` to reach the end of the pipe by itself, then
  // breaks off its read: a process that is still alive (one the tool started
  // and that escaped the kill) may hold the write end open indefinitely.
  void stop(DWORD graceMs) {
    if (WaitForSingleObject(done_, graceMs) == WAIT_OBJECT_0) return;
    stop_ = true;
    // The reader may be between two reads when a cancel arrives, which then
    // has nothing to break off; it sees stop_ before its next read or the
    // next round cancels that read.
    do {
      CancelIoEx(rd_, nullptr);
      if (HANDLE t = self_.load()) CancelSynchronousIo(t);
    } while (WaitForSingleObject(done_, 50) == WAIT_TIMEOUT);
  }

  // Waits for the reader to end; afterwards output() is stable.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::string& output() { return out_; }

 private:
  PipeReader(HANDLE rd, HANDLE done) : rd_(rd), done_(done) {}

  void run() {
    // A real handle to this thread, for CancelSynchronousIo; the read is
    // also reachable through CancelIoEx on the pipe should this fail.
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      self_ = self;
    }
    char buf[8192];
    DWORD n = 0;
    try {
      while (!stop_ && ReadFile(rd_, buf, sizeof buf, &n, nullptr) && n > 0) out_.append(buf, n);
    } catch (...) {
      // Out of memory: keep what was read; the tool is still waited for.
    }
    SetEvent(done_);
  }

  HANDLE rd_;
  HANDLE done_;
  std::string out_;
  std::atomic<bool> stop_{false};
  std::atomic<HANDLE> self_{nullptr};
  std::thread thread_;
};

}  // namespace

std::string lookPath(const std::string& name) {
  // Not SearchPathW: it looks in the executable's folder and the current
  // folder before the search path.
  auto env = [](const wchar_t* var) {
    std::wstring buf(32767, L'\0');
    DWORD n = GetEnvironmentVariableW(var, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::string();
    int len = WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
  };
  return win::searchPath(name, env(L"PATH"), env(L"PATHEXT"), [](const std::string& p) {
    DWORD attrs = GetFileAttributesW(widen(p).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  });
}

Result<std::string> runCmdOutput(const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> timeout, bool withStderr) {
  if (args.empty()) return fail("invalid command");
  // Only the child's end of the pipe is inheritable, and the child is given
  // only that handle (see createProcessInheriting).
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return fail("pipe: " + lastErrorText(GetLastError()) + ": ");
  if (!SetHandleInformation(wr, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD e = GetLastError();
    CloseHandle(rd);
    CloseHandle(wr);
    return fail("pipe: " + lastErrorText(e) + ": ");
  }
  std::wstring cmdline;
  for (const auto& a : args) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += quoteArg(widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = wr;
  // Without error output the child gets no handle for it (its writes there
  // go nowhere).
  si.hStdError = withStderr ? wr : nullptr;
  PROCESS_INFORMATION pi{};

  if (!timeout) {
    std::string readerErr;
    std::unique_ptr<PipeReader> reader = PipeReader::start(rd, readerErr);
    if (!reader) {
      CloseHandle(rd);
      CloseHandle(wr);
      return fail("pipe: " + readerErr + ": ");
    }
    DWORD e = createProcessInheriting(nullptr, cmdline.data(), win::kCreateNoWindow, si, {wr}, pi);
    CloseHandle(wr);
    if (e != 0) {
      reader.reset();
      CloseHandle(rd);
      return fail("exec: " + quote(args[0]) + ": " + lastErrorText(e) + ": ");
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Something the tool started may hold the pipe open long after the tool
    // ended (Wine starts its desktop from the first program that needs a
    // window, and that desktop inherits the tool's output): what the tool
    // wrote by its exit is its output.
    reader->stop(2000);
    reader->finish();
    std::string out = std::move(reader->output());
    reader.reset();
    CloseHandle(rd);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) return fail("exit status " + std::to_string(code) + ": " + trimSpace(out));
    return out;
  }

  // With a deadline the output is read on another thread, so a tool that
  // hangs with the pipe open cannot hold the caller past it.
  std::string readerErr;
  std::unique_ptr<PipeReader> reader = PipeReader::start(rd, readerErr);
  if (!reader) {
    CloseHandle(rd);
    CloseHandle(wr);
    return fail("pipe: " + readerErr + ": ");
  }
  // The tool runs in a job of its own so that a timeout also ends whatever
  // it started (a shell's children, say), which would otherwise live on
  // and keep the pipe open. It starts suspended so that it cannot start
  // anything before it is in the job. Without a job (none could be made,
  // or Windows refuses one nested in ours) only the tool itself is killed.
  // The job is not KILL_ON_JOB_CLOSE: a tool that finishes in time may
  // leave something running on purpose.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  DWORD flags = win::kCreateNoWindow | (job ? CREATE_SUSPENDED : 0);
  DWORD e = createProcessInheriting(nullptr, cmdline.data(), flags, si, {wr}, pi);
  // Ours must be closed so that the pipe ends once every writer has; the
  // reader sees the end at once when the tool never started.
  CloseHandle(wr);
  if (e != 0) {
    if (job) CloseHandle(job);
    reader.reset();
    CloseHandle(rd);
    return fail("exec: " + quote(args[0]) + ": " + lastErrorText(e) + ": ");
  }
  if (job) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
      DWORD re = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      if (job) CloseHandle(job);
      reader.reset();
      CloseHandle(rd);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
      return fail("exec: " + quote(args[0]) + ": " + lastErrorText(re) + ": ");
    }
  }

  // The deadline covers the output as well as the exit, as on Linux: the
  // tool is done once it has exited and its pipe has ended.
  auto ms = timeout->count();
  DWORD waitMs = INFINITE - 1;
  if (ms <= 0) waitMs = 0;
  else if (ms < static_cast<decltype(ms)>(INFINITE)) waitMs = static_cast<DWORD>(ms);
  HANDLE waitOn[2] = {pi.hProcess, reader->done()};
  bool timedOut = WaitForMultipleObjects(2, waitOn, TRUE, waitMs) != WAIT_OBJECT_0;
  constexpr DWORD kGraceMs = 2000;
  if (timedOut) {
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, kGraceMs);
  }
  reader->stop(kGraceMs);
  reader->finish();
  std::string out = std::move(reader->output());
  reader.reset();
  CloseHandle(rd);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (job) CloseHandle(job);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (timedOut) return fail(Error::withDetail("signal: killed: " + trimSpace(out), ToolTimedOut{}));
  if (code != 0) return fail("exit status " + std::to_string(code) + ": " + trimSpace(out));
  return out;
}

Result<void> runCmd(const std::vector<std::string>& args) {
  auto r = runCmdOutput(args);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ostrel
