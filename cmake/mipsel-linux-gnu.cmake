# Cross build for the router: 32-bit little-endian MIPS, Debian's cross
# compiler (g++-mipsel-linux-gnu). Test programs run under qemu-mipsel with
# the cross sysroot.
#
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(ZV_MIPSEL_SYSROOT /usr/mipsel-linux-gnu CACHE PATH "Target libraries for qemu-mipsel")
set(CMAKE_FIND_ROOT_PATH ${ZV_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${ZV_MIPSEL_SYSROOT})
