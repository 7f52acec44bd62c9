# Builds of kestro whose release server is a kestro-sandbox on a fixed loopback port, for the
# end-to-end tests of the update notice and of `kestro update`.
#
# Only the files holding the build-time values are compiled again: linked in as objects, they
# take the place of their copies in libkestro_updater.a and libkestro_version.a, which the
# linker then never pulls in.
set(KESTRO_UPDATETEST_PORT 47613)
set(KESTRO_UPDATETEST_URL "http://127.0.0.1:${KESTRO_UPDATETEST_PORT}")

add_executable(kestro-updatetest ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/updater/release_url.cpp)
target_compile_definitions(kestro-updatetest PRIVATE KESTRO_RELEASE_BASE_URL="${KESTRO_UPDATETEST_URL}")
target_link_libraries(kestro-updatetest PRIVATE kestro_cmd)

# The same with the version string of a development build.
add_executable(kestro-updatetest-dev ${CMAKE_SOURCE_DIR}/src/main.cpp
               ${CMAKE_SOURCE_DIR}/src/updater/release_url.cpp ${CMAKE_SOURCE_DIR}/src/version/version.cpp)
target_compile_definitions(kestro-updatetest-dev PRIVATE KESTRO_RELEASE_BASE_URL="${KESTRO_UPDATETEST_URL}"
                           KESTRO_VERSION="dev")
target_link_libraries(kestro-updatetest-dev PRIVATE kestro_cmd)

# The same with the tests' release key built in (tests/release/test-release.pub), so that it
# installs only releases signed by tests/release/test-release.key.
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/release/test-release.pub KESTRO_TEST_RELEASE_PUBKEY REGEX "^RW")
add_executable(kestro-updatetest-signed ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/updater/release_url.cpp)
target_compile_definitions(kestro-updatetest-signed PRIVATE KESTRO_RELEASE_BASE_URL="${KESTRO_UPDATETEST_URL}"
                           KESTRO_RELEASE_PUBKEY="${KESTRO_TEST_RELEASE_PUBKEY}")
target_link_libraries(kestro-updatetest-signed PRIVATE kestro_cmd)

set_target_properties(kestro-updatetest kestro-updatetest-dev kestro-updatetest-signed PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A library that takes the name of libgcrypt and holds none of its functions: with it first on
# the library path, `kestro update` must refuse before downloading anything.
if(NOT WIN32)
  file(WRITE ${CMAKE_BINARY_DIR}/fake-gcrypt.cpp "int kestro_not_gcrypt = 0;\n")
  add_library(kestro-fake-gcrypt SHARED ${CMAKE_BINARY_DIR}/fake-gcrypt.cpp)
  set_target_properties(kestro-fake-gcrypt PROPERTIES OUTPUT_NAME gcrypt SUFFIX ".so.20"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-gcrypt)
endif()

if(TARGET e2e_test)
  if(NOT WIN32)
    target_compile_definitions(e2e_test PRIVATE KESTRO_FAKE_GCRYPT_DIR="${CMAKE_BINARY_DIR}/fake-gcrypt")
    add_dependencies(e2e_test kestro-fake-gcrypt)
  endif()
  target_compile_definitions(e2e_test PRIVATE
    KESTRO_UPDATETEST_BIN="$<TARGET_FILE:kestro-updatetest>"
    KESTRO_UPDATETEST_DEV_BIN="$<TARGET_FILE:kestro-updatetest-dev>"
    KESTRO_UPDATETEST_SIGNED_BIN="$<TARGET_FILE:kestro-updatetest-signed>"
    KESTRO_UPDATETEST_PORT=${KESTRO_UPDATETEST_PORT})
  add_dependencies(e2e_test kestro-updatetest kestro-updatetest-dev kestro-updatetest-signed)
endif()

# `make release` end to end: a release build of the Linux program (the compiler cache may serve
# it), then an update from it. `release-reproducible` (`make test-release`, minutes) builds it a
# second time without the cache and compares the bytes. Needs git (the release's time is the
# commit's) and minisign. The sanitizer build would only build the same release programs again.
if(TARGET e2e_test AND NOT KESTRO_SANITIZE)
  set(_release_flags "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(_release_flags "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
  add_test(NAME release COMMAND ${CMAKE_SOURCE_DIR}/tests/release/run ${CMAKE_BINARY_DIR} ${KESTRO_UPDATETEST_PORT})
  set_tests_properties(release PROPERTIES ENVIRONMENT "RELEASE_TEST_CMAKE_FLAGS=${_release_flags}" TIMEOUT 900
                       LABELS slow)
  add_test(NAME release-reproducible
           COMMAND ${CMAKE_SOURCE_DIR}/tests/release/run ${CMAKE_BINARY_DIR} ${KESTRO_UPDATETEST_PORT} reproducible)
  set_tests_properties(release-reproducible PROPERTIES ENVIRONMENT "RELEASE_TEST_CMAKE_FLAGS=${_release_flags}"
                       TIMEOUT 1800 LABELS "slow;reproducible")
endif()
