# Common compile settings for every target of the project.
add_library(brinmoor_options INTERFACE)
target_compile_options(brinmoor_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wno-missing-field-initializers)
target_include_directories(brinmoor_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(BRINMOOR_WERROR)
  target_compile_options(brinmoor_options INTERFACE -Werror)
endif()
if(BRINMOOR_SANITIZE)
  target_compile_options(brinmoor_options INTERFACE -fsanitize=address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brinmoor_options INTERFACE -fsanitize=address,undefined)
endif()
if(BRINMOOR_FUZZ)
  # Every library carries the fuzzer's coverage hooks; only the fuzz targets link libFuzzer.
  # Some optimisation keeps the executions per second up without hiding what the sanitizers see.
  target_compile_options(brinmoor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g)
  target_link_options(brinmoor_options INTERFACE -fsanitize=address,undefined)
endif()

# brinmoor_module(NAME SOURCES ... DEPS ...): one static library per folder.
function(brinmoor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC brinmoor_options ${ARG_DEPS})
  else()
    # A module whose first source file has not been written yet.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE brinmoor_options ${ARG_DEPS})
  endif()
endfunction()

# brinmoor_test(NAME SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name]): a GoogleTest
# program run by CTest; cases holding the same lock never run at the same time.
function(brinmoor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE brinmoor_options brinmoor_test_support ${ARG_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Under Wine (a cross build's emulator) listing a program's cases takes a process start that
  # may wait for Wine's own daemons.
  set(discovery 5)
  if(CMAKE_CROSSCOMPILING)
    set(discovery 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery}
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${lock})
endfunction()
