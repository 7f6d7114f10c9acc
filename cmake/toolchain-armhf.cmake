# Cross build for armhf with Debian's g++-arm-linux-gnueabihf (see cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVO_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
