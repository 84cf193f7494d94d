# Cross build for the QX40 board (AArch64, Debian 12): Debian's cross
# compiler (crossbuild-essential-arm64) against the arm64 root that
# scripts/make-board-sysroot writes; the test binaries run under qemu-user.
#
#   scripts/make-board-sysroot
#   cmake -S . -B build-board -G Ninja --toolchain cmake/toolchain-qx40-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT TARN_BOARD_SYSROOT)
  if(DEFINED ENV{TARN_BOARD_SYSROOT})
    set(TARN_BOARD_SYSROOT "$ENV{TARN_BOARD_SYSROOT}")
  else()
    get_filename_component(TARN_BOARD_SYSROOT
                           "${CMAKE_CURRENT_LIST_DIR}/../.cache/board-sysroot-arm64" ABSOLUTE)
  endif()
endif()
set(TARN_BOARD_SYSROOT "${TARN_BOARD_SYSROOT}" CACHE PATH "The arm64 root the board build compiles against")
# try_compile projects read the toolchain file again: pass the root on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_BOARD_SYSROOT)
if(NOT EXISTS "${TARN_BOARD_SYSROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "No arm64 root at ${TARN_BOARD_SYSROOT}: run scripts/make-board-sysroot")
endif()
set(CMAKE_SYSROOT "${TARN_BOARD_SYSROOT}")

# Libraries, headers and CMake packages from the root only; programs (node,
# python3, spm_train of the tests' generators) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

# ctest (and gtest discovery, and build steps that run the project's own
# tools) run the arm64 binaries under qemu-user inside the root (board-run).
# qemu-aarch64's default CPU model is "max": NEON, SVE and SVE2.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/board-run;${CMAKE_SYSROOT};${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR}")
