# What only the Windows build needs: Wine to run its programs on Linux, the program's resource
# (version, icon, manifest), and the tools that run during the build compiled for the host.

if(CMAKE_CROSSCOMPILING)
  # Tests run under Wine in a prefix of this build folder's own (scripts/test starts its
  # wineserver first, so that the daemons Wine leaves behind hold no test's output open).
  find_program(BRINMOOR_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(BRINMOOR_WINE64 wine64)
  set(BRINMOOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The Wine prefix of the tests")
  if(BRINMOOR_WINE64 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${BRINMOOR_WINEPREFIX}
        WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${BRINMOOR_WINE64})
  endif()

  include(ExternalProject)
  set(BRINMOOR_HOST_TOOLS ${CMAKE_BINARY_DIR}/host-tools)
  set(host_launcher)
  if(CCACHE_PROGRAM)
    set(host_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
  endif()
  ExternalProject_Add(brinmoor_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${BRINMOOR_HOST_TOOLS}
    CMAKE_ARGS -DBRINMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
               ${host_launcher}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${BRINMOOR_HOST_TOOLS}/brinmoor-embed)
endif()

# brinmoor_windows_resource(TARGET DESCRIPTION): the version block Explorer shows, the icon and
# the manifest (UTF-8 as the process code page, long paths, per-monitor DPI).
function(brinmoor_windows_resource target description)
  set(BRINMOOR_RC_DESCRIPTION ${description})
  set(BRINMOOR_RC_FILENAME ${target}.exe)
  set(BRINMOOR_RC_ICON ${PROJECT_SOURCE_DIR}/web/trayIcon.ico)
  set(BRINMOOR_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/brinmoor.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/resource.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${BRINMOOR_RC_ICON}
               ${BRINMOOR_RC_MANIFEST})
endfunction()
