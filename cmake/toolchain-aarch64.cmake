# Cross build for aarch64 with Debian's g++-aarch64-linux-gnu (see cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVO_CROSS_TRIPLET aarch64-linux-gnu)
set(TAVO_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
