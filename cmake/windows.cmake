# Windows build: only the files that call Win32 directly and the pure texts
# they use. The full Windows build needs the libraries of a Windows machine;
# this keeps the Windows-only code compiling from Linux.
file(GLOB OSTREL_WIN_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*/*_win32.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows_commands.cpp)
add_library(ostrel_windows_check STATIC ${OSTREL_WIN_SOURCES})
target_include_directories(ostrel_windows_check PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/cmake/win-include)
target_compile_definitions(ostrel_windows_check PUBLIC OSTREL_VERSION="${OSTREL_VERSION}" UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
