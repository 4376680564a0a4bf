# The native build: the stub's library and boot sequence for unit tests against the fake
# firmware, and the fuzz targets.
enable_testing()
find_package(GTest REQUIRED)
# Tests only: the fake measurement protocols really hash, and the stub's own SHA-256 is
# checked against an independent one.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

option(ZL_SANITIZE "Build host tests with address and undefined-behaviour sanitizers" ON)
set(ZL_SAN_FLAGS)
if(ZL_SANITIZE)
  set(ZL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

add_library(zl_boot STATIC ${ZL_SOURCES})
target_compile_definitions(zl_boot PUBLIC ZL_HOST=1 ${ZL_COMMON_DEFINES})
target_include_directories(zl_boot PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zl_boot PRIVATE ${ZL_COMMON_FLAGS} -fno-builtin -g -O1)
target_compile_options(zl_boot PUBLIC ${ZL_SAN_FLAGS} -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
target_link_options(zl_boot PUBLIC ${ZL_SAN_FLAGS})

file(GLOB ZL_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fake-firmware/*.cc)
add_library(zl_fake_firmware STATIC ${ZL_FAKE_SOURCES})
target_include_directories(zl_fake_firmware PUBLIC ${CMAKE_SOURCE_DIR}/tests/fake-firmware)
target_link_libraries(zl_fake_firmware PUBLIC zl_boot OpenSSL::Crypto)
target_compile_options(zl_fake_firmware PRIVATE -g -Wall -Wextra -Wno-unused-parameter)

# One test binary per module: tests/unit/test-<module>.cc.
file(GLOB ZL_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/test-*.cc)
file(GLOB ZL_UNIT_HELPERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/helpers/*.cc)
if(ZL_UNIT_HELPERS)
  add_library(zl_test_helpers STATIC ${ZL_UNIT_HELPERS})
  target_link_libraries(zl_test_helpers PUBLIC zl_fake_firmware GTest::gtest)
  target_include_directories(zl_test_helpers PUBLIC ${CMAKE_SOURCE_DIR}/tests/unit)
  set(ZL_TEST_HELPERS_LIB zl_test_helpers)
endif()
foreach(t ${ZL_UNIT_TESTS})
  get_filename_component(name ${t} NAME_WE)
  add_executable(${name} ${t})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  target_link_libraries(${name} PRIVATE ${ZL_TEST_HELPERS_LIB} zl_fake_firmware GTest::gtest GTest::gtest_main
    OpenSSL::Crypto)
  target_compile_options(${name} PRIVATE -g)
  # Tests that run the project's tools find them here.
  target_compile_definitions(${name} PRIVATE ZL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
endforeach()

# Fuzz targets need clang's libFuzzer; they get their own sanitized copy of the library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  file(GLOB ZL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz-*.cc)
  set(ZL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1)
  add_library(zl_boot_fuzz STATIC ${ZL_SOURCES} ${ZL_FAKE_SOURCES})
  target_compile_definitions(zl_boot_fuzz PUBLIC ZL_HOST=1 ${ZL_COMMON_DEFINES})
  target_include_directories(zl_boot_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/fake-firmware)
  target_link_libraries(zl_boot_fuzz PUBLIC OpenSSL::Crypto)
  target_compile_options(zl_boot_fuzz PRIVATE ${ZL_COMMON_FLAGS} -fno-builtin ${ZL_FUZZ_FLAGS})
  set(ZL_FUZZ_BINARIES)
  foreach(t ${ZL_FUZZ_TARGETS})
    get_filename_component(name ${t} NAME_WE)
    add_executable(${name} ${t})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE zl_boot_fuzz)
    list(APPEND ZL_FUZZ_BINARIES ${name})
  endforeach()
endif()

# The SHA-256 benchmark: optimized and unsanitized, outside the default build (make
# bench-sha256).
add_executable(bench-sha256 EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/bench/bench-sha256.cc
  ${CMAKE_SOURCE_DIR}/src/fundamental/sha256.cc)
target_include_directories(bench-sha256 PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(bench-sha256 PRIVATE -O2 -fno-builtin)
target_link_libraries(bench-sha256 PRIVATE OpenSSL::Crypto)
