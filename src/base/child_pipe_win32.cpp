// Windows side of a child read through a pipe: the child runs in a job of
// its own, so that a kill ends it with everything it started, and writes to
// an anonymous pipe whose end the reader sees once every writer is gone.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "base/child_pipe.hpp"
#include "base/proc.hpp"
#include "base/process_win32.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

std::string winErrorText(DWORD code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  return n ? trimSpace(std::string(buf, n)) : "error " + std::to_string(code);
}

}  // namespace

struct PipedChild::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;  // read end of the child's standard output
  std::mutex mu;
  std::mutex waitMu;
  std::optional<Result<void>> status;

  ~Impl() {
    if (out) CloseHandle(out);
    if (job) CloseHandle(job);
    if (process) CloseHandle(process);
  }

  void kill() {
    std::lock_guard lk(mu);
    if (job) TerminateJobObject(job, 1);
    if (process) TerminateProcess(process, 1);
  }
};

PipedChild::PipedChild(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PipedChild>> PipedChild::start(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return fail("invalid command");
  if (auto e = ctx.err()) return fail(*e);
  std::string prog = args[0];
  if (prog.find_first_of("\\/") == std::string::npos) {
    std::string found = lookPath(prog);
    if (found.empty()) return fail("exec: " + quote(prog) + ": executable file not found in %PATH%");
    prog = found;
  }
  std::wstring cmdline = win::quoteArg(win::widen(prog));
  for (size_t i = 1; i < args.size(); ++i) cmdline += L" " + win::quoteArg(win::widen(args[i]));

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 20)) return fail("pipe: " + winErrorText(GetLastError()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  auto impl = std::make_shared<Impl>();
  impl->out = readEnd;

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  std::vector<HANDLE> inherit{writeEnd};
  if (nul != INVALID_HANDLE_VALUE) inherit.push_back(nul);

  // Started suspended, so that it is in the job before it can start anything.
  impl->job = CreateJobObjectW(nullptr, nullptr);
  if (impl->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &info, sizeof info);
  }
  PROCESS_INFORMATION pi{};
  DWORD e = win::createProcessInheriting(nullptr, cmdline.data(), win::kCreateNoWindow | CREATE_SUSPENDED, si,
                                         inherit, pi);
  // The child holds its own copies: the reader sees the end of the output
  // once the child's are closed.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (e != 0) return fail("fork/exec " + prog + ": " + winErrorText(e));
  impl->process = pi.hProcess;
  if (impl->job && !AssignProcessToJobObject(impl->job, pi.hProcess)) {
    CloseHandle(impl->job);
    impl->job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // The callback may run on another thread while this object goes away: it
  // holds the state it needs itself.
  std::unique_ptr<PipedChild> child(new PipedChild(impl));
  child->onCtxDone_.emplace(ctx.onDone([impl] { impl->kill(); }));
  return child;
}

PipedChild::~PipedChild() {
  onCtxDone_.reset();
  kill();
  (void)wait();
}

Result<size_t> PipedChild::read(std::span<uint8_t> buf) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (ReadFile(impl_->out, buf.data(), want, &n, nullptr)) return static_cast<size_t>(n);
  DWORD e = GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
  return fail("read: " + winErrorText(e));
}

void PipedChild::kill() { impl_->kill(); }

Result<void> PipedChild::wait() {
  std::lock_guard waiting(impl_->waitMu);
  if (impl_->status) return *impl_->status;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->status = code == 0 ? Result<void>{} : Result<void>(fail("exit status " + std::to_string(code)));
  return *impl_->status;
}

}  // namespace ostrel
