// Release signatures for the updater's tests, made with minisign 0.11 over the bytes
// "new program\0\xff" (kSignedProgram). kTestReleaseKey is the public half of
// tests/release/test-release.key; the "other key" signatures come from a key made
// for them and thrown away.
#pragma once

#include <string>

namespace kestro::updater::internal::testdata {

inline const std::string kSignedProgram = std::string("new program\0\xff", 13);
inline const std::string kTestReleaseKey = "RWThNMhl06Bx/lS/+8r+Rxe2QjwWw8zwYDPZr/5bm/aPDXfkHroct6yb";

inline std::string Minisig(const std::string& line2, const std::string& comment, const std::string& line4) {
  return "untrusted comment: signature from minisign secret key\n" + line2 + "\ntrusted comment: " + comment +
         "\n" + line4 + "\n";
}

// Prehashed ("ED") by the test key: one file signature, four trusted comments.
inline const std::string kSigLine =
    "RUThNMhl06Bx/ugAR1qCS//cG9GfvkkHgUncxEBXmFp6TRtSIoIM48hVxPxZ5RHcU3IGs4qYVolqtKNyBaA4GLbMJ7cVAlyNfAk=";
inline const std::string kLinux110 =
    Minisig(kSigLine, "file:cli-linux-x64 version:1.1.0",
            "HdO7h7hIXA+KATXKEz2cfLZC5yXpdL4OlUatJL/epj9DVpRMoTdq4XzsQdDkEuJ7atcIO0lQxyhlB3dbKk95BA==");
inline const std::string kWindows110 =
    Minisig(kSigLine, "file:cli-windows-x64.exe version:1.1.0",
            "bdKN8lYD18/5jNUHKLS2l1YCmWCL8YKlMGklDjgFBZczV+Hqq3rIU1vURtu8OvrjUV4GIlhXTvxYBhLRNq29Cw==");
inline const std::string kLinux109 =
    Minisig(kSigLine, "file:cli-linux-x64 version:1.0.9",
            "vPwa4cpc0G8PXEwZGviCN/dXE96WMeDKlxElTrVx+W8PtrUr2ichCA/WN45bIiFu+RRgDvsZ80xWXUYu0IRjDA==");
inline const std::string kWindows109 =
    Minisig(kSigLine, "file:cli-windows-x64.exe version:1.0.9",
            "c/qNBp4OSgYqFQtxjSpQDudnDCQmTO6kCuyn2258C3KP6zqOVansLcc3ZtpnDCzp03ZDzzEo8/mpzYHKB45BDw==");
// The older form ("Ed"), over the file itself.
inline const std::string kLegacyLinux110 = Minisig(
    "RWThNMhl06Bx/hxdYEL9oPBX44tw9BCSVBcR4jHhtWASfK1jvdSrYOD3ee/VUR64l97cLuddY9P2rb5c4l7dH4DQm955MGi5kgQ=",
    "file:cli-linux-x64 version:1.1.0",
    "jbz2yGB3lr9jngvGBxwEluSm3GNiS1QPAnvrAmb+BII+nomGqMnhci8xXsXmcV6MZ3NIrNZkE6Z2XnMlm2/NDw==");
inline const std::string kLegacyWindows110 = Minisig(
    "RWThNMhl06Bx/hxdYEL9oPBX44tw9BCSVBcR4jHhtWASfK1jvdSrYOD3ee/VUR64l97cLuddY9P2rb5c4l7dH4DQm955MGi5kgQ=",
    "file:cli-windows-x64.exe version:1.1.0",
    "Crh9f2/NE9I7uXyKh09bodiLwbR/GhWAl7UBn2CZYhh7lYguHa46ADvYAaK9tCvocE+9+ZR4+oeGVEu/qRgyCg==");
// By another key.
inline const std::string kOtherKeyLinux110 = Minisig(
    "RUSFLevM/SSspMzQjOwGDFeBL4BL/m3nEfvadoWVqRduKABPXa9EKHS6S9SVPyCIqTQtQGbXMGlzTi5vPgvMVts5SNv1xWOa8QE=",
    "file:cli-linux-x64 version:1.1.0",
    "VQqqsDvy9nAyZMFqyQxq5m08V3sMaTG66yCScK4DBXUcjqDdub0yUyUh2s04iDCpIU95v35pWAMsQBN8e3U6Dw==");
inline const std::string kOtherKeyWindows110 = Minisig(
    "RUSFLevM/SSspMzQjOwGDFeBL4BL/m3nEfvadoWVqRduKABPXa9EKHS6S9SVPyCIqTQtQGbXMGlzTi5vPgvMVts5SNv1xWOa8QE=",
    "file:cli-windows-x64.exe version:1.1.0",
    "JILIomx2mQz2xAJZTYBEk7n+UxFyMFzACpOA8igKUlKyH04Xi+5HgFwBsXgkRAItmaBGtu2aQ6nhv04eapPMCw==");

#ifdef _WIN32
inline const std::string& kGood = kWindows110;
inline const std::string& kOtherPlatform = kLinux110;
inline const std::string& kOtherVersion = kWindows109;
inline const std::string& kLegacy = kLegacyWindows110;
inline const std::string& kOtherKey = kOtherKeyWindows110;
#else
inline const std::string& kGood = kLinux110;
inline const std::string& kOtherPlatform = kWindows110;
inline const std::string& kOtherVersion = kLinux109;
inline const std::string& kLegacy = kLegacyLinux110;
inline const std::string& kOtherKey = kOtherKeyLinux110;
#endif

}  // namespace kestro::updater::internal::testdata
