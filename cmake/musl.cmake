# The C library of the program's front (TAVO_FRONT_LIBC): musl, from the
# toolchain's sysroot (Debian's musl-dev of the target's architecture), or
# glibc. Empty, musl where its static library is found, the compiler is
# gcc (the driver file below is gcc's) and no sanitizer is built in; naming
# musl where it cannot be had is an error.
#
# musl's own wrapper takes the system's gcc to musl for dynamic programs;
# TAVO_MUSL_GCC_FILE, a file of gcc driver settings (-specs=), does the same
# for static-pie ones, with musl's paths under the sysroot, so that the cross
# compilers take it as well.
set(TAVO_FRONT_LIBC "" CACHE STRING "C library of the program's front: musl, glibc, or empty")

set(triplet ${TAVO_CROSS_TRIPLET})
if(NOT triplet)
  set(triplet ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
# aarch64-linux-gnu to aarch64-linux-musl, arm-linux-gnueabihf to
# arm-linux-musleabihf.
string(REPLACE "-gnu" "-musl" musl_triplet "${triplet}")
set(TAVO_MUSL_LIB ${CMAKE_SYSROOT}/usr/lib/${musl_triplet})
set(TAVO_MUSL_INCLUDE ${CMAKE_SYSROOT}/usr/include/${musl_triplet})
set(musl_found OFF)
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND musl_triplet MATCHES "-musl"
   AND EXISTS ${TAVO_MUSL_LIB}/libc.a AND EXISTS ${TAVO_MUSL_LIB}/rcrt1.o
   AND EXISTS ${TAVO_MUSL_INCLUDE}/stdio.h)
  set(musl_found ON)
endif()

if(TAVO_FRONT_LIBC STREQUAL "")
  if(musl_found AND NOT TAVO_SANITIZE)
    set(TAVO_FRONT_LIBC musl)
  else()
    set(TAVO_FRONT_LIBC glibc)
  endif()
elseif(TAVO_FRONT_LIBC STREQUAL "musl" AND NOT musl_found)
  message(FATAL_ERROR "TAVO_FRONT_LIBC=musl needs gcc and musl's libc.a and rcrt1.o in "
                      "${TAVO_MUSL_LIB} (Debian package: musl-dev of the target's architecture)")
elseif(NOT TAVO_FRONT_LIBC MATCHES "^(musl|glibc)$")
  message(FATAL_ERROR "TAVO_FRONT_LIBC is musl, glibc or empty, not ${TAVO_FRONT_LIBC}")
endif()
message(STATUS "The program's front: ${TAVO_FRONT_LIBC}")

if(TAVO_FRONT_LIBC STREQUAL "musl")
  set(TAVO_MUSL_GCC_FILE ${CMAKE_BINARY_DIR}/musl-static-pie.gcc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/musl-static-pie-gcc.in ${TAVO_MUSL_GCC_FILE} @ONLY)
endif()
