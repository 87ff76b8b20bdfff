# vantrel_library(<name> DEPS ... [PRIVATE_DEPS ...])
#   The static library libs/<name> -> target vantrel_<name>, include root libs/.
#   Sources are every .cpp under libs/<name> except its tests/ folder.
# vantrel_tests(<name> SOURCES ... DEPS ...)
#   A GoogleTest binary registered with CTest.
set(VANTREL_LIBS_ROOT ${CMAKE_SOURCE_DIR}/libs)
set(VANTREL_ASIO_PCH
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <string> <vector> <memory> <span> <expected> <optional> <variant> <functional> <filesystem> <chrono>
  <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)

# Test code needs no full optimisation nor full debug information: -O1 with
# line tables only compiles the coroutine-heavy test files in two thirds of the
# time. -O1 still defines __OPTIMIZE__, so the shared precompiled header fits.
function(vantrel_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
endfunction()

# Test binaries compile as a few large translation units: their files share
# most of their headers and template instances (GoogleTest, Asio's coroutines,
# the JSON records), which then are parsed and instantiated once per batch
# rather than once per file. VANTREL_UNITY_BATCH=0 compiles file by file.
# Files whose file-local names clash with a neighbour's compile on their own.
set(VANTREL_UNITY_BATCH 6 CACHE STRING "Test files per unity translation unit (0: no unity build)")
set(VANTREL_UNITY_ALONE
  session_events_test.cpp http_connect_test.cpp proxy_integration_test.cpp socks5_client_test.cpp
  kelvoran_assets_test.cpp client_hello_test.cpp connect_test.cpp framing_test.cpp response_stage_test.cpp
  modify_operation_format_test.cpp rule_pass_test.cpp pcap_test.cpp persistence_writer_test.cpp url_test.cpp
  url_wpt_test.cpp upstream_connect_test.cpp session_export_test.cpp session_repo_test.cpp)
function(vantrel_unity target)
  if(NOT VANTREL_UNITY_BATCH GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH})
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    if(name IN_LIST VANTREL_UNITY_ALONE)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The shared precompiled header, built once by vantrel_asio_pch (top-level CMakeLists).
function(vantrel_use_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM vantrel_asio_pch)
endfunction()

function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  add_library(vantrel_${name} STATIC ${sources})
  target_include_directories(vantrel_${name} PUBLIC ${VANTREL_LIBS_ROOT})
  target_link_libraries(vantrel_${name} PUBLIC ${ARG_DEPS} PRIVATE vantrel_warnings ${ARG_PRIVATE_DEPS})
  # Every library reuses the shared header: besides Asio it holds the JSON,
  # fmt and spdlog headers that nearly every file includes.
  vantrel_use_asio_pch(vantrel_${name})
endfunction()

# vantrel_library_tests(<lib> DEPS ...): every libs/<lib>/tests/*_test.cpp in one binary.
function(vantrel_library_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${VANTREL_LIBS_ROOT}/${lib}/tests/*_test.cpp)
  if(tests)
    vantrel_tests(${lib}_tests SOURCES ${tests} DEPS vantrel_${lib} ${ARG_DEPS})
  endif()
endfunction()

function(vantrel_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vantrel_warnings)
  vantrel_use_asio_pch(${name})
  vantrel_test_flags(${name})
  vantrel_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
