#include <gtest/gtest.h>

#include "updater/interface.h"
#include "updater/test_signatures.h"

namespace kestro::updater::signature_test {
namespace {

using namespace testdata;

// A signature file with one line replaced.
std::string WithLine(const std::string& minisig, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = minisig.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(minisig.substr(start, end - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Signature, VerifiesWhatMinisignMade) {
  struct Case {
    const char* name;
    std::string key, data, minisig, file, version, error;  // error "" for valid
  };
  const std::string linux = "cli-linux-x64";
  const std::string windows = "cli-windows-x64.exe";
  std::string crlf = kLinux110;
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  const std::string tamperedData = kSignedProgram.substr(0, 13) + "\xfe";
  const Case cases[] = {
      {"prehashed", kTestReleaseKey, kSignedProgram, kLinux110, linux, "1.1.0", ""},
      {"other file name", kTestReleaseKey, kSignedProgram, kWindows110, windows, "1.1.0", ""},
      {"older form", kTestReleaseKey, kSignedProgram, kLegacyLinux110, linux, "1.1.0", ""},
      {"line ends CRLF, key with line end", kTestReleaseKey + "\n", kSignedProgram, crlf, linux, "1.1.0", ""},
      {"no final line end", kTestReleaseKey, kSignedProgram, kLinux110.substr(0, kLinux110.size() - 1), linux,
       "1.1.0", ""},
      {"tampered file", kTestReleaseKey, tamperedData, kLinux110, linux, "1.1.0",
       "signature does not match the file"},
      {"empty file", kTestReleaseKey, "", kLinux110, linux, "1.1.0", "signature does not match the file"},
      {"another key", kTestReleaseKey, kSignedProgram, kOtherKeyLinux110, linux, "1.1.0",
       "signed by another key"},
      {"another platform's file", kTestReleaseKey, kSignedProgram, kWindows110, linux, "1.1.0",
       "signature is for another release: trusted comment \"file:cli-windows-x64.exe version:1.1.0\", "
       "expected "
       "file:cli-linux-x64 version:1.1.0"},
      {"another version", kTestReleaseKey, kSignedProgram, kLinux109, linux, "1.1.0",
       "signature is for another release: trusted comment \"file:cli-linux-x64 version:1.0.9\", expected "
       "file:cli-linux-x64 version:1.1.0"},
      {"a version that merely begins alike", kTestReleaseKey, kSignedProgram, kLinux110, linux, "1.1",
       "signature is for another release: trusted comment \"file:cli-linux-x64 version:1.1.0\", expected "
       "file:cli-linux-x64 version:1.1"},
      {"trusted comment changed", kTestReleaseKey, kSignedProgram,
       WithLine(kLinux110, 2, "trusted comment: file:cli-linux-x64 version:1.2.0"), linux, "1.2.0",
       "trusted comment is not signed by the release key"},
      {"global signature of another comment", kTestReleaseKey, kSignedProgram,
       WithLine(kLinux110, 3,
                "bdKN8lYD18/5jNUHKLS2l1YCmWCL8YKlMGklDjgFBZczV+Hqq3rIU1vURtu8OvrjUV4GIlhXTvxYBhLRNq29Cw=="),
       linux, "1.1.0", "trusted comment is not signed by the release key"},
      {"empty", kTestReleaseKey, kSignedProgram, "", linux, "1.1.0", "malformed signature file"},
      {"not minisign", kTestReleaseKey, kSignedProgram, "<html>not found</html>\n", linux, "1.1.0",
       "malformed signature file"},
      {"three lines", kTestReleaseKey, kSignedProgram,
       kLinux110.substr(0, kLinux110.rfind('\n', kLinux110.size() - 2) + 1), linux, "1.1.0",
       "malformed signature file"},
      {"a fifth line", kTestReleaseKey, kSignedProgram, kLinux110 + "extra\n", linux, "1.1.0",
       "malformed signature file"},
      {"signature line cut short", kTestReleaseKey, kSignedProgram,
       WithLine(kLinux110, 1, kSigLine.substr(0, 96)), linux, "1.1.0", "malformed signature file"},
      {"signature line not base64", kTestReleaseKey, kSignedProgram,
       WithLine(kLinux110, 1, "RUThNMhl06Bx*" + kSigLine.substr(13)), linux, "1.1.0",
       "malformed signature file"},
      {"unknown algorithm", kTestReleaseKey, kSignedProgram,
       WithLine(kLinux110, 1, "RV" + kSigLine.substr(2)), linux, "1.1.0", "unsupported signature algorithm"},
      {"key not base64", "RWThNMhl06Bx/lS/+8r+Rxe2QjwWw8zwYDPZr/5bm/aPDXfkHroct6y!", kSignedProgram,
       kLinux110, linux, "1.1.0", "malformed release public key"},
      {"key cut short", kTestReleaseKey.substr(0, 52), kSignedProgram, kLinux110, linux, "1.1.0",
       "malformed release public key"},
  };
  for (const Case& c : cases) {
    Status s = VerifySignature(c.key, c.data, c.minisig, c.file, c.version);
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_EQ(s.ok(), c.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestro::updater::signature_test
