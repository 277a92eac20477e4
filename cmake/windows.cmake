# The Windows build's libraries, built from Debian's sources into one prefix
# by scripts/windows-deps.sh (its path in OSTREL_WINDEPS). They are given the
# same target names as the packages found on Linux, so everything after this
# is the same on both systems.
if(NOT OSTREL_WINDEPS OR NOT EXISTS "${OSTREL_WINDEPS}/.complete")
  message(FATAL_ERROR "OSTREL_WINDEPS must name a finished prefix of scripts/windows-deps.sh "
                      "(got '${OSTREL_WINDEPS}'); scripts/windows-build.sh sets it.")
endif()

set(OSTREL_WIN_INCLUDE "${OSTREL_WINDEPS}/include")
set(OSTREL_WIN_LIB "${OSTREL_WINDEPS}/lib")

function(ostrel_win_import target file)
  cmake_parse_arguments(A "" "" "DEPS;DEFS" ${ARGN})
  if(NOT EXISTS "${OSTREL_WIN_LIB}/${file}")
    message(FATAL_ERROR "${OSTREL_WIN_LIB}/${file} is missing; run scripts/windows-deps.sh again")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${OSTREL_WIN_LIB}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${OSTREL_WIN_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${A_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}")
endfunction()

function(ostrel_win_headers target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OSTREL_WIN_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

find_package(Threads REQUIRED)
ostrel_win_import(OpenSSL::Crypto libcrypto.a DEPS ws2_32 crypt32 bcrypt advapi32 user32)
ostrel_win_import(OpenSSL::SSL libssl.a DEPS OpenSSL::Crypto)
ostrel_win_import(CURL::libcurl libcurl.a DEFS CURL_STATICLIB
                  DEPS ws2_32 crypt32 bcrypt advapi32)
ostrel_win_import(EXPAT::EXPAT libexpat.a DEFS XML_STATIC)
ostrel_win_import(PkgConfig::TURBOJPEG libturbojpeg.a)
ostrel_win_import(fmt::fmt libfmt.a)
ostrel_win_headers(nlohmann_json::nlohmann_json)
ostrel_win_headers(Boost::headers)
# Asio's sockets on Windows.
set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
if(OSTREL_BUILD_TESTS)
  ostrel_win_import(GTest::gtest libgtest.a DEPS Threads::Threads)
  ostrel_win_import(GTest::gmock libgmock.a DEPS GTest::gtest)
  ostrel_win_import(GTest::gtest_main libgtest_main.a DEPS GTest::gtest)
endif()

# Windows 10 and later; wide-character Win32 calls; no min/max macros.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# One file that needs no DLL beside those of Windows itself.
add_link_options(-static -static-libgcc -static-libstdc++)
