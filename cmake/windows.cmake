# The Windows build's dependencies, in place of the Linux packages: nlohmann/json is header-only
# and comes from the host's copy (through a folder that holds nothing else, so that no Linux header
# can shadow a mingw-w64 one); GoogleTest is compiled from its sources; the system gives WinHTTP
# and BCrypt. The end-to-end harness stays on Linux.
#
# kestro-sandbox.exe serves HTTP only, with the single-header cpp-httplib of third_party/ (Debian's
# package is a Linux library), on the system's sockets, and hashes with the system's CNG.
add_library(kestro_httplib INTERFACE)
target_include_directories(kestro_httplib SYSTEM INTERFACE ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib)
target_link_libraries(kestro_httplib INTERFACE ws2_32)
# The queue of connections waiting to be accepted, as the Linux build widens it (connections.h).
target_compile_definitions(kestro_httplib INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=512)
# The data folder's database: SQLite's amalgamation from Debian's source package
# (third_party/sqlite), compiled in, as Debian's libsqlite3-dev is a Linux library.
enable_language(C)
add_library(kestro_sqlite STATIC ${CMAKE_SOURCE_DIR}/third_party/sqlite/sqlite3.c)
target_include_directories(kestro_sqlite SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/third_party/sqlite)
target_compile_definitions(kestro_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION=1
                                                 SQLITE_DQS=0)
target_compile_options(kestro_sqlite PRIVATE -O2 -w)
set(KESTRO_SANDBOX_LIBS kestro_httplib bcrypt kestro_sqlite)

set(_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
file(CREATE_LINK /usr/include/nlohmann ${_host_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_host_include})
# On Linux the header is in the compiler's own search path, and some modules count on that.
include_directories(SYSTEM ${_host_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Test programs run under Wine, in one prefix for the whole build (its first start takes seconds).
set(KESTRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix for running the tests")
find_program(KESTRO_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KESTRO_WINE64)
  find_program(KESTRO_WINE64 wine64)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE @ONLY)

if(KESTRO_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# kestro.exe's version resource and application manifest (packaging/windows), compiled by windres.
# The numeric fields take the version's first three numbers ("dev" gives 0.0.0.0); the text fields
# take it whole.
enable_language(RC)
set(KESTRO_VERSION_NUMBERS 0,0,0,0)
if(KESTRO_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(KESTRO_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
endif()
set(KESTRO_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/kestro.manifest)
set(KESTRO_WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/kestro.rc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/kestro.rc.in ${KESTRO_WINDOWS_RESOURCES} @ONLY)
set_source_files_properties(${KESTRO_WINDOWS_RESOURCES} PROPERTIES OBJECT_DEPENDS ${KESTRO_MANIFEST})
