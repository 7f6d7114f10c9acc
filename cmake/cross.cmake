# What the toolchain files of the targets share: Debian's cross compiler for
# TAVO_CROSS_TRIPLET and the target's libraries from CMAKE_SYSROOT, a folder
# that cmake/sysroot.sh makes (./tavo build --target passes both).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake -DCMAKE_SYSROOT=DIR ...
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "a cross build needs -DCMAKE_SYSROOT=DIR (made by cmake/sysroot.sh)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVO_CROSS_TRIPLET})

# Libraries, headers and CMake packages from the sysroot alone; programs
# (pkg-config, strace, the tools the tests run) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only (libfiu's are outside the
# multiarch folder) and prefixes the paths they give with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/${TAVO_CROSS_TRIPLET}/pkgconfig:\
${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The target's programs run under qemu-user, which finds the target's loader
# and libraries in the sysroot. binfmt_misc starts it for the programs that
# other programs start; CTest uses it directly for the test programs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TAVO_QEMU_ARCH}-static -L ${CMAKE_SYSROOT})
