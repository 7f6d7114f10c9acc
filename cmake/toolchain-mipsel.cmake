# Cross build for mipsel with Debian's g++-mipsel-linux-gnu (see cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(TAVO_CROSS_TRIPLET mipsel-linux-gnu)
set(TAVO_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
