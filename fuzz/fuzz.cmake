# libFuzzer targets: fuzz/<name>_fuzz.cpp becomes fuzz_<name>, linked with the modules it
# exercises. Every target runs its seeds from fuzz/corpus/<name>/; `make fuzz` runs them all.
set(KESTRO_FUZZ_TARGETS "")
function(kestro_fuzz name)
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(KESTRO_FUZZ_TARGETS ${KESTRO_FUZZ_TARGETS} fuzz_${name} PARENT_SCOPE)
endfunction()

kestro_fuzz(json kestro_json nlohmann_json::nlohmann_json)
kestro_fuzz(print kestro_output kestro_json nlohmann_json::nlohmann_json)
kestro_fuzz(csv kestro_cli)
kestro_fuzz(args kestro_cmd)
kestro_fuzz(escape kestro_client)
kestro_fuzz(terminal kestro_output kestro_json)
kestro_fuzz(config kestro_config)
kestro_fuzz(rfc3339 kestro_updater)
# The sandbox's API in-process (its library; the HTTP server is never started).
if(TARGET kestro_sandbox)
  kestro_fuzz(sandbox_request kestro_sandbox)
endif()

add_custom_target(fuzzers DEPENDS ${KESTRO_FUZZ_TARGETS})
