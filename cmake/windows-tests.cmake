# The unit tests of the Windows build, run under Wine through CMAKE_CROSSCOMPILING_EMULATOR. The
# client's stay on Linux: they serve HTTP from in-process POSIX sockets and a cpp-httplib that
# exists only as a Linux library. What they cover of the transports, the end-to-end tests run
# under Wine cover again (cmake/e2e-windows.cmake).
if(TARGET client_test)
  set_target_properties(client_test PROPERTIES EXCLUDE_FROM_ALL ON)
  list(REMOVE_ITEM KESTRO_TEST_TARGETS client_test)
  # The rules both transports share (proxies, redirects) need no server: they run here too.
  add_executable(client_rules_test ${CMAKE_SOURCE_DIR}/src/client/transport_rules_test.cpp)
  kestro_test_program(client_rules_test)
  target_link_libraries(client_rules_test PRIVATE kestro_client GTest::gtest_main)
  list(APPEND KESTRO_TEST_TARGETS client_rules_test)
endif()
foreach(t json_test output_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endforeach()
foreach(t ${KESTRO_TEST_TARGETS})
  target_compile_definitions(${t} PRIVATE KESTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endforeach()

# The update tests' builds with a release server on loopback, run by the end-to-end tests.
include(${CMAKE_SOURCE_DIR}/tests/updater.cmake OPTIONAL)

# The desktop shell's stand-in for the end-to-end test of a double-click start.
add_executable(e2e-explorer ${CMAKE_SOURCE_DIR}/tests/e2e/windows/explorer.cpp)
set_target_properties(e2e-explorer PROPERTIES OUTPUT_NAME explorer RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e)
