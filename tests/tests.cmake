# Unit tests (one program per module) and the end-to-end tests of the built binaries.
foreach(t json_test output_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endforeach()
foreach(t ${KESTRO_TEST_TARGETS})
  target_compile_definitions(${t} PRIVATE KESTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${t} DISCOVERY_TIMEOUT 30)
endforeach()

file(GLOB e2e_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
if(e2e_srcs)
  add_executable(e2e_test ${e2e_srcs})
  target_include_directories(e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/e2e)
  # The request tables run the command layer in-process (request_table.cpp).
  target_link_libraries(e2e_test PRIVATE kestro_cmd GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(e2e_test PRIVATE
    KESTRO_BIN="$<TARGET_FILE:kestro>"
    KESTRO_SANDBOX_BIN="$<TARGET_FILE:kestro-sandbox>"
    KESTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTRO_BUILD_VERSION="${KESTRO_VERSION}")
  add_dependencies(e2e_test kestro kestro-sandbox)
  kestro_test_program(e2e_test)
  # A TLS server of the test's own, for what the sandbox is not made to send over TLS.
  target_link_libraries(e2e_test PRIVATE PkgConfig::HTTPLIB)
  # The SMTP tests make a throwaway certificate for STARTTLS.
  target_link_libraries(e2e_test PRIVATE OpenSSL::Crypto)
  # Compressed request bodies, for the sandbox's limit on what they inflate to.
  find_package(ZLIB REQUIRED)
  target_link_libraries(e2e_test PRIVATE ZLIB::ZLIB)
  gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 30)
endif()

# The client's tests talk to small in-process servers on 127.0.0.1.
if(TARGET client_test)
  target_link_libraries(client_test PRIVATE PkgConfig::HTTPLIB)
endif()
include(${CMAKE_SOURCE_DIR}/tests/updater.cmake OPTIONAL)

# The manual pages written by the build (cmake/install.cmake), checked against the command tree.
if(TARGET man-pages)
  add_executable(man_pages_test ${CMAKE_SOURCE_DIR}/tools/man_pages_test.cpp)
  kestro_test_program(man_pages_test)
  target_link_libraries(man_pages_test PRIVATE kestro_cmd GTest::gtest_main)
  target_compile_definitions(man_pages_test PRIVATE KESTRO_MAN_DIR="${KESTRO_MAN_DIR}")
  add_dependencies(man_pages_test man-pages)
  gtest_discover_tests(man_pages_test DISCOVERY_TIMEOUT 30)
endif()
