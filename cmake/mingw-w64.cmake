# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (scripts/build-windows uses it).
# The -posix compilers have the posix thread model: std::thread, std::mutex and std::jthread.
# Debian's default alternative is the win32 model, where they do not compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

# The libraries cross-built from Debian's source packages (scripts/build-windows makes them).
if(NOT BRINMOOR_WIN_DEPS)
  set(BRINMOOR_WIN_DEPS $ENV{BRINMOOR_WIN_DEPS})
endif()
if(NOT BRINMOOR_WIN_DEPS)
  message(FATAL_ERROR "BRINMOOR_WIN_DEPS names no folder: build the libraries with "
                      "scripts/build-windows, which passes their folder")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINMOOR_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${BRINMOOR_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${BRINMOOR_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the Windows libraries' files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${BRINMOOR_WIN_DEPS}/lib/pkgconfig:${BRINMOOR_WIN_DEPS}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One executable that needs no DLL beside it: zlib and the gcc, libstdc++ and winpthread
# runtimes are linked in.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
