# mipsel-linux-gnu.cmake - cross build for the gateway's CPU (32-bit
# little-endian MIPS32r2, Linux) with the distribution's mipsel-linux-gnu
# compiler; programs built here run under qemu-user, so ctest works unchanged.
#
#   cmake --preset mipsel && cmake --build --preset mipsel && ctest --preset mipsel
#
# Needs the packages g++-mipsel-linux-gnu and qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(LOOPDETECT_MIPSEL_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${LOOPDETECT_MIPSEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LOOPDETECT_MIPSEL_TRIPLE}-g++)

# The gateway's core is MIPS32r2; keep generated code to that ISA.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")

# MIPS32 has no 64-bit atomic instructions: std::atomic<uint64_t> and the
# __atomic builtins on 8-byte words become calls into libatomic. Appended
# after the objects on every link line.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

# The cross C library and libstdc++ live under /usr/<triple>: libraries,
# headers and packages are looked for there only, never among the host's.
# Build tools still come from the host.
set(LOOPDETECT_MIPSEL_SYSROOT /usr/${LOOPDETECT_MIPSEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${LOOPDETECT_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every target program (tests, gtest discovery, add_test on a target) runs
# through qemu-user with the cross C library as its root for the loader.
find_program(LOOPDETECT_QEMU_MIPSEL qemu-mipsel)
if(NOT LOOPDETECT_QEMU_MIPSEL)
  message(FATAL_ERROR "qemu-mipsel not found: install the package qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${LOOPDETECT_QEMU_MIPSEL} -L ${LOOPDETECT_MIPSEL_SYSROOT})
