# The C library of the small C program that starts on every call, the
# web-API front (TAVO_SMALL_LIBC): musl, from the toolchain's sysroot (Debian's musl-dev of
# the target's architecture), or glibc. Empty, musl where its static library
# is found, the compiler is gcc (the driver file below is gcc's) and no
# sanitizer is built in; naming musl where it cannot be had is an error.
# tavo_small_libc(target) puts a target on it.
#
# musl's own wrapper takes the system's gcc to musl for dynamic programs;
# TAVO_MUSL_GCC_FILE, a file of gcc driver settings (-specs=), does the same
# for static-pie ones, with musl's paths under the sysroot, so that the cross
# compilers take it as well.
set(TAVO_SMALL_LIBC "" CACHE STRING "C library of the web-API front: musl, glibc, or empty")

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

if(TAVO_SMALL_LIBC STREQUAL "")
  if(musl_found AND NOT TAVO_SANITIZE)
    set(TAVO_SMALL_LIBC musl)
  else()
    set(TAVO_SMALL_LIBC glibc)
  endif()
elseif(TAVO_SMALL_LIBC STREQUAL "musl" AND NOT musl_found)
  message(FATAL_ERROR "TAVO_SMALL_LIBC=musl needs gcc and musl's libc.a and rcrt1.o in "
                      "${TAVO_MUSL_LIB} (Debian package: musl-dev of the target's architecture)")
elseif(NOT TAVO_SMALL_LIBC MATCHES "^(musl|glibc)$")
  message(FATAL_ERROR "TAVO_SMALL_LIBC is musl, glibc or empty, not ${TAVO_SMALL_LIBC}")
endif()
message(STATUS "The small programs' C library: ${TAVO_SMALL_LIBC}")

if(TAVO_SMALL_LIBC STREQUAL "musl")
  set(TAVO_MUSL_GCC_FILE ${CMAKE_BINARY_DIR}/musl-static-pie.gcc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/musl-static-pie-gcc.in ${TAVO_MUSL_GCC_FILE} @ONLY)
endif()

# Static-pie on musl when that is the choice; on glibc, as any program.
function(tavo_small_libc target)
  if(TAVO_SMALL_LIBC STREQUAL "musl")
    target_compile_options(${target} PRIVATE -specs=${TAVO_MUSL_GCC_FILE})
    target_link_options(${target} PRIVATE -specs=${TAVO_MUSL_GCC_FILE} -static-pie)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TAVO_MUSL_GCC_FILE})
  endif()
endfunction()
