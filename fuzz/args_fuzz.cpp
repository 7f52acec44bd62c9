// Any argument vector through the whole program in-process: the real command tree, the parser,
// help, suggestions, completion and the real handlers with their request building and output,
// against a transport that records the request and answers {"object":"test"}. Nothing reaches
// the network or waits; the configuration file lives in a scratch folder of its own.
// The input is the arguments separated by NUL bytes.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "cmd/recording.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // configure writes and deletes the configuration file: never the user's own.
  std::string dir = (std::filesystem::temp_directory_path() / "kestro-args-fuzz").string();
  std::filesystem::create_directories(dir);
  setenv("APPDATA", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 64) return 0;

  kestro::cmd::Recording run;
  run.environment["KESTRO_API_KEY"] = "ks_fuzz";
  kestro::cmd::Env env = run.MakeEnv();
  // `update` must never replace the fuzzer's own executable.
  env.files.executablePath = [] { return kestro::Result<std::string>::Fail("no executable here"); };
  int status = kestro::cmd::Execute(args, env);
  FUZZ_CHECK(status == 0 || status == 1);
  // A failed run says why on standard error.
  if (status == 1) FUZZ_CHECK(run.err.str().find("Error: ") != std::string::npos);
  // A command sends at most one request, and never waits.
  FUZZ_CHECK(run.requests.size() <= 1);
  FUZZ_CHECK(run.sleeps.empty());
  return 0;
}
