// Release signatures for the updater's tests, made with minisign 0.11 over the bytes
// "new program\0\xff" (kSignedProgram). kTestReleaseKey is the public half of
// tests/release/test-release.key; the "other key" signatures come from a key made
// for them and thrown away.
#pragma once

#include <string>

namespace kestro::updater::testdata {

inline const std::string kSignedProgram = std::string("new program\0\xff", 13);
inline const std::string kTestReleaseKey = "RWThNMhl06Bx/lS/+8r+Rxe2QjwWw8zwYDPZr/5bm/aPDXfkHroct6yb";

inline std::string Minisig(const std::string& line2, const std::string& comment, const std::string& line4) {
  return "untrusted comment: signature from minisign secret key\n" + line2 + "\ntrusted comment: " + comment +
         "\n" + line4 + "\n";
}

// The second line of each signature: its algorithm, key id and signature of the file.
// Prehashed ("ED") by the test key, one file signature under four trusted comments:
inline const std::string kSigLine =
    "RUThNMhl06Bx/ugAR1qCS//cG9GfvkkHgUncxEBXmFp6TRtSIoIM48hVxPxZ5RHcU3IGs4qYVolqtKNyBaA4GLbMJ7cVAlyNfAk=";
// the older form ("Ed"), over the file itself:
inline const std::string kLegacySigLine =
    "RWThNMhl06Bx/hxdYEL9oPBX44tw9BCSVBcR4jHhtWASfK1jvdSrYOD3ee/VUR64l97cLuddY9P2rb5c4l7dH4DQm955MGi5kgQ=";
// by another key:
inline const std::string kOtherKeySigLine =
    "RUSFLevM/SSspMzQjOwGDFeBL4BL/m3nEfvadoWVqRduKABPXa9EKHS6S9SVPyCIqTQtQGbXMGlzTi5vPgvMVts5SNv1xWOa8QE=";

inline const std::string kLinux = "file:cli-linux-x64 version:";
inline const std::string kWindows = "file:cli-windows-x64.exe version:";

// Each line: the signature line, the trusted comment, the global signature over both.
// clang-format off
inline const std::string kLinux110 =           Minisig(kSigLine,         kLinux + "1.1.0",   "HdO7h7hIXA+KATXKEz2cfLZC5yXpdL4OlUatJL/epj9DVpRMoTdq4XzsQdDkEuJ7atcIO0lQxyhlB3dbKk95BA==");
inline const std::string kWindows110 =         Minisig(kSigLine,         kWindows + "1.1.0", "bdKN8lYD18/5jNUHKLS2l1YCmWCL8YKlMGklDjgFBZczV+Hqq3rIU1vURtu8OvrjUV4GIlhXTvxYBhLRNq29Cw==");
inline const std::string kLinux109 =           Minisig(kSigLine,         kLinux + "1.0.9",   "vPwa4cpc0G8PXEwZGviCN/dXE96WMeDKlxElTrVx+W8PtrUr2ichCA/WN45bIiFu+RRgDvsZ80xWXUYu0IRjDA==");
inline const std::string kWindows109 =         Minisig(kSigLine,         kWindows + "1.0.9", "c/qNBp4OSgYqFQtxjSpQDudnDCQmTO6kCuyn2258C3KP6zqOVansLcc3ZtpnDCzp03ZDzzEo8/mpzYHKB45BDw==");
inline const std::string kLegacyLinux110 =     Minisig(kLegacySigLine,   kLinux + "1.1.0",   "jbz2yGB3lr9jngvGBxwEluSm3GNiS1QPAnvrAmb+BII+nomGqMnhci8xXsXmcV6MZ3NIrNZkE6Z2XnMlm2/NDw==");
inline const std::string kLegacyWindows110 =   Minisig(kLegacySigLine,   kWindows + "1.1.0", "Crh9f2/NE9I7uXyKh09bodiLwbR/GhWAl7UBn2CZYhh7lYguHa46ADvYAaK9tCvocE+9+ZR4+oeGVEu/qRgyCg==");
inline const std::string kOtherKeyLinux110 =   Minisig(kOtherKeySigLine, kLinux + "1.1.0",   "VQqqsDvy9nAyZMFqyQxq5m08V3sMaTG66yCScK4DBXUcjqDdub0yUyUh2s04iDCpIU95v35pWAMsQBN8e3U6Dw==");
inline const std::string kOtherKeyWindows110 = Minisig(kOtherKeySigLine, kWindows + "1.1.0", "JILIomx2mQz2xAJZTYBEk7n+UxFyMFzACpOA8igKUlKyH04Xi+5HgFwBsXgkRAItmaBGtu2aQ6nhv04eapPMCw==");
// clang-format on

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif
// The signatures as this system's updater meets them.
inline const std::string& kGood = kOnWindows ? kWindows110 : kLinux110;
inline const std::string& kOtherPlatform = kOnWindows ? kLinux110 : kWindows110;
inline const std::string& kOtherVersion = kOnWindows ? kWindows109 : kLinux109;
inline const std::string& kLegacy = kOnWindows ? kLegacyWindows110 : kLegacyLinux110;
inline const std::string& kOtherKey = kOnWindows ? kOtherKeyWindows110 : kOtherKeyLinux110;

}  // namespace kestro::updater::testdata
