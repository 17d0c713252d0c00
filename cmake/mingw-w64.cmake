# Cross-building for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which std::thread and std::mutex need).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKELMO_WIN_DEPS=/path/to/prefix
#
# KELMO_WIN_DEPS is the folder where pugixml and GoogleTest, built with this same file, are
# installed (scripts/windows builds them there); KELMO_WIN_QT the folder of Qt for Windows
# (scripts/qt-windows builds it), whose host tools (moc, rcc, uic) are the build machine's own. Executables are linked statically, so that they
# run on a clean Windows without the compiler's DLLs; CMAKE_CROSSCOMPILING_EMULATOR lets ctest run
# the tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELMO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELMO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELMO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KELMO_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KELMO_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELMO_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(KELMO_WIN_DEPS "" CACHE PATH "Prefix of pugixml and GoogleTest built for Windows")
# Passed on to the try_compile projects of the configure checks.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELMO_WIN_DEPS)

set(KELMO_WIN_QT "" CACHE PATH "Prefix of Qt built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELMO_WIN_QT)

set(CMAKE_FIND_ROOT_PATH /usr/${KELMO_MINGW_PREFIX})
if(KELMO_WIN_QT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KELMO_WIN_QT})
  set(QT_HOST_PATH /usr)
  execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE KELMO_BUILD_MULTIARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${KELMO_BUILD_MULTIARCH}/cmake)
endif()
if(KELMO_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KELMO_WIN_DEPS})
  # pkg-config must see the Windows libraries only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${KELMO_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the tool is built for.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(KELMO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KELMO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELMO_WINE})
endif()
