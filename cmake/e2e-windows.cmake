# The end-to-end tests again, with kestro.exe of the Windows build (KESTRO_WINDOWS_DIR, made by
# `make windows`) run under Wine against the Linux kestro-sandbox. Built and run by
# `make test-windows` only, so `make test` neither needs nor runs it.
set(KESTRO_WINDOWS_DIR ${CMAKE_SOURCE_DIR}/build-win CACHE PATH "Build folder of the Windows program")
file(GLOB e2e_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
# The SMTP listener's tests are of the Linux sandbox and its clients alone; they run in e2e_test.
list(FILTER e2e_srcs EXCLUDE REGEX "/smtp_test\\.cpp$")
if(e2e_srcs AND TARGET kestro-sandbox)
  add_executable(e2e_test_windows EXCLUDE_FROM_ALL ${e2e_srcs})
  target_include_directories(e2e_test_windows PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_test_windows PRIVATE kestro_cmd GTest::gtest_main nlohmann_json::nlohmann_json ZLIB::ZLIB)
  target_compile_definitions(e2e_test_windows PRIVATE
    KESTRO_E2E_WINDOWS=1
    KESTRO_E2E_WRAPPER="${KESTRO_WINDOWS_DIR}/wine-run"
    KESTRO_BIN="${KESTRO_WINDOWS_DIR}/kestro.exe"
    KESTRO_UPDATETEST_BIN="${KESTRO_WINDOWS_DIR}/kestro-updatetest.exe"
    KESTRO_UPDATETEST_DEV_BIN="${KESTRO_WINDOWS_DIR}/kestro-updatetest-dev.exe"
    KESTRO_UPDATETEST_SIGNED_BIN="${KESTRO_WINDOWS_DIR}/kestro-updatetest-signed.exe"
    KESTRO_E2E_EXPLORER_BIN="${KESTRO_WINDOWS_DIR}/e2e/explorer.exe"
    KESTRO_UPDATETEST_PORT=${KESTRO_UPDATETEST_PORT}
    KESTRO_SANDBOX_BIN="$<TARGET_FILE:kestro-sandbox>"
    KESTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTRO_BUILD_VERSION="${KESTRO_VERSION}")
  add_dependencies(e2e_test_windows kestro-sandbox)
  kestro_test_program(e2e_test_windows)
endif()
