// Print in each mode on any body: never crashes; raw gives the bytes back unchanged; json gives the
// indented form of the value (or the body unchanged when it is not JSON).
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "check.h"
#include "json/json.h"
#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestro;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::ostringstream rawOut, rawErr;
  FUZZ_CHECK(output::Print(body, "raw", rawOut, rawErr).ok());
  FUZZ_CHECK(rawOut.str().substr(0, body.size()) == body);

  std::ostringstream jsonOut, jsonErr;
  const bool rendered = output::Print(body, "json", jsonOut, jsonErr).ok();
  // A refused rendering writes nothing.
  FUZZ_CHECK(rendered || jsonOut.str().empty());
  json::Value v;
  if (!rendered) {
  } else if (json::Read(body, v).ok()) {
    json::Value shown;
    FUZZ_CHECK(json::Read(jsonOut.str(), shown).ok());
    FUZZ_CHECK(shown == v);
  } else {
    FUZZ_CHECK(jsonOut.str().substr(0, body.size()) == body);
  }

  std::ostringstream tableOut, tableErr;
  if (!output::Print(body, "table", tableOut, tableErr).ok()) FUZZ_CHECK(tableOut.str().empty());
  return 0;
}
