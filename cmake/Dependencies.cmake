# Every dependency comes from Debian's packages (scripts/setup installs them); the Windows build
# finds their cross-built copies through cmake/mingw-w64.cmake.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
if(WIN32)
  # The static libcurl of the Windows build (Schannel) names neither its define nor the system
  # libraries it needs; cpp-httplib's header asks for Winsock through a pragma GCC ignores.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               bcrypt advapi32 crypt32 ZLIB::ZLIB ws2_32)
endif()
find_package(nlohmann_json REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(BRINMOOR_TESTS)
  find_package(GTest REQUIRED)
endif()
