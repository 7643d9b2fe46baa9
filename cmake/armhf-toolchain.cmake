# Cross-build for the module: ARMv7 hard-float Linux (the MDM9607's Cortex-A7),
# with Debian's arm-linux-gnueabihf cross compiler against the armhf builds of
# the libraries installed through multiarch (tools/setup installs both).
#
#   cmake --preset armhf          host variant, tests run under qemu-arm
#   cmake --preset armhf-device   the variant that ships (build only)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TELHUB_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TELHUB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TELHUB_CROSS_TRIPLET}-g++)

# Multiarch: armhf libraries, CMake packages and pkg-config files live in
# /usr/lib/arm-linux-gnueabihf, headers in /usr/include (shared with the host).
# CMake then searches lib/arm-linux-gnueabihf, never the host's own library
# directory; pkg-config is pointed at the armhf files alone.
set(CMAKE_LIBRARY_ARCHITECTURE ${TELHUB_CROSS_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TELHUB_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run through user-mode emulation. The armhf dynamic loader and
# the C and C++ runtimes are the multiarch ones (/lib/ld-linux-armhf.so.3,
# /usr/lib/arm-linux-gnueabihf), so qemu-arm needs no library prefix: mixing
# in the cross compiler's own copy of the C library (-L /usr/arm-linux-gnueabihf)
# would pair one build's loader with another's libc.
find_program(TELHUB_QEMU_ARM qemu-arm)
if(TELHUB_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TELHUB_QEMU_ARM})
endif()
