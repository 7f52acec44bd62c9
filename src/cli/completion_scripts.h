// The shell scripts written by "<program> completion <shell>" and the bits of
// the directive line that ends every answer of the completion protocol.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestro::cli {

// Bits of the ":<directive>" line.
inline constexpr int kCompletionError = 1;   // offer nothing at all
inline constexpr int kNoSpace = 2;           // do not add a space after the completed word
inline constexpr int kNoFileCompletion = 4;  // with no candidate, do not fall back to file names

enum class CompletionShell { kBash, kZsh, kFish, kPowerShell };
inline constexpr std::array<CompletionShell, 4> kCompletionShells = {
    CompletionShell::kBash, CompletionShell::kZsh, CompletionShell::kFish, CompletionShell::kPowerShell};

std::string_view ShellName(CompletionShell shell);
// The Long text of "completion <shell>": how to load the script now and for good.
std::string ShellInstructions(CompletionShell shell, std::string_view program);
// The script for `program`; without descriptions it asks with __completeNoDesc.
std::string CompletionScript(CompletionShell shell, std::string_view program, bool withDescriptions);

}  // namespace kestro::cli
