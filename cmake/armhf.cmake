# Cross build for the camera's own processor, 32-bit ARM with hardware floating point, with
# Debian's armhf toolchain (crossbuild-essential-armhf). The camera stand-ins' libraries are
# Debian's own armhf packages installed through multiarch, under /usr/lib/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})

# Headers and libraries of the target only; programs (peers, scripts) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests and the programs they start run under qemu's user-mode emulator. The ARM loader and
# libraries are the multiarch ones in the host's own tree, so no sysroot prefix is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# File offsets and sizes are 64-bit on every target. time_t stays Debian 12's 32 bits, the ABI
# of the distribution's armhf libraries (see README: what that means in 2038). -Wno-psabi: GCC's
# notes that the passing of some aggregates changed in GCC 7.1 concern only objects built before.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
# Line tables only (-g1): backtraces keep their lines, and the test-heavy build takes a third
# less time than with full debug information.
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
