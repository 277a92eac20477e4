#pragma once
// Windows only: starting child processes. Included by *_win32.cpp files.
#include <windows.h>

#include <string>
#include <vector>

namespace ostrel::win {

// UTF-8 to UTF-16 for the wide Win32 calls.
std::wstring widen(const std::string& s);

// One argument quoted by the rules that CommandLineToArgvW and the C runtime
// undo when they split a command line.
std::wstring quoteArg(const std::wstring& arg);

// CreateProcessW (app may be null: the first word of cmdline names the
// program) whose child inherits exactly `inherit` (each inheritable, none
// twice) and nothing else. Without the list a child takes every inheritable
// handle the process holds at that moment, among them the pipe of a command
// another thread is running, whose reader then never sees the end of its
// output. Answers 0 or the Win32 error.
DWORD createProcessInheriting(const wchar_t* app, wchar_t* cmdline, DWORD flags, const STARTUPINFOW& base,
                              const std::vector<HANDLE>& inherit, PROCESS_INFORMATION& pi);

}  // namespace ostrel::win
