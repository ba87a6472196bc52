# Cross build for 32-bit ARMv7 (Debian armhf) with the multiarch -dev packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# The loader and libc must come from one package: the multiarch libc6:armhf
# (pulled in by the :armhf -dev packages) lives under /, while the cross
# toolchain's copy under /usr/arm-linux-gnueabihf may be another build whose
# ld.so does not match it (a forked child then crashes). So the prefix is /.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/)
# GCC notes an ABI change of parameter passing on ARM that does not concern us.
add_compile_options(-Wno-psabi)
# GCC 12's libstdc++ on a 32-bit target makes the optimiser see impossible
# lengths of 2^31 bytes and more in inlined std::string copies and in the
# memcmp of std::vector<uint8_t> comparisons (std::sort of DER SET OF members),
# and it reports them as overlaps, over-reads or overflows (GCC bugs 105329,
# 105651, 106199). The same code is clean on 64-bit hosts, so only the cross
# build silences them.
add_compile_options(-Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow)
