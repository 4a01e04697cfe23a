# Cross-building the agent for arm64 (aarch64) on a Debian amd64 machine with Debian's own
# cross toolchain and multiarch libraries (`scripts/deps --arm64` installs them):
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchain-aarch64.cmake \
#     -DORWEN_BUILD_TESTS=OFF -DORWEN_BUILD_BENCH=OFF
# The package build (`make package ARCH=arm64`, packaging/debian/rules) passes this file too.
#
# There is no sysroot: the arm64 builds of Boost, OpenSSL and the C++ library are installed
# beside the amd64 ones, under /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu,
# where Debian's aarch64-linux-gnu-g++ looks by itself and CMake looks once it knows the target's
# library architecture (taken from the compiler).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# FindOpenSSL asks pkg-config for hints first; the machine's own pkg-config would point it at
# the amd64 libraries. Debian's per-architecture wrapper (pkgconf:arm64) answers for arm64.
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH
    "pkg-config for the arm64 libraries")

# Both builds share the prefix /usr: a hint that still names the amd64 directories (from a
# pkg-config that is not the wrapper, say) must not hand the arm64 link an amd64 library.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/include/x86_64-linux-gnu)

# An arm64 program built in such a tree (a test, say) runs on this machine under qemu-user;
# the arm64 dynamic loader and libraries are found at their multiarch paths.
find_program(ORWEN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ORWEN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORWEN_QEMU_AARCH64})
endif()
