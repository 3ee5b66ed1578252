# Cross-compiling for arm64 with Debian's aarch64 toolchain. The arm64
# libraries come from multiarch packages (name:arm64) and live in
# /usr/lib/aarch64-linux-gnu; the built programs run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and packages only for the target; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How test discovery and ctest run the built programs: on the arm64 runtime
# from the multiarch packages (its loader is /lib/ld-linux-aarch64.so.1), as
# on an arm64 Debian machine. The cross toolchain's own copy of the C library
# under /usr/aarch64-linux-gnu is another build of it; a program started with
# that loader still picks up the multiarch libc, and the mix hangs at the
# first new thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
