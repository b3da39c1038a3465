# Cross-compiling for 64-bit ARM (a Raspberry Pi running Debian 12 arm64) with
# Debian's crossbuild-essential-arm64 and the arm64 development packages
# installed beside the build machine's own (multiarch). Programs built for the
# target run under qemu-user-static, so the tests can run here too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and CMake package files are looked up in the multiarch tree; tools
# are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the arm64 test programs through qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# The package's architecture and its dependencies come from the arm64 tree.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
