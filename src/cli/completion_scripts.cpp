// The completion scripts. Each one hands the words typed so far to the
// program's hidden "__complete" command and turns the answer (candidates,
// then a ":<directive>" line) into what its shell expects. The program, not
// the script, knows the command tree, so the scripts never go stale.
#include "cli/completion_scripts.h"

namespace kestro::cli {

namespace {

// Placeholders: @NAME@ the program as typed on the command line, @FUNC@ the
// program's name made fit for a shell function name, @REQUEST@ the hidden
// command to call.

constexpr std::string_view kBash = R"SCRIPT(# bash completion for @NAME@
#
# Load it for this session with:  source <(@NAME@ completion bash)

__@FUNC@_complete() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    local i w rest gap pos=0
    # Bash splits "--option=value" at "=" (see COMP_WORDBREAKS); the program
    # wants the words as typed, so pieces that touch on the line are glued
    # back. The last word stops at the cursor.
    for ((i = 0; i <= COMP_CWORD; i++)); do
        rest=${line:pos}
        gap=${rest%%[![:space:]]*}
        w=${COMP_WORDS[i]}
        ((i == COMP_CWORD)) && w=${rest:${#gap}}
        if ((i > 0 && ${#gap} == 0)); then
            words[${#words[@]}-1]+=$w
        else
            words+=("$w")
        fi
        pos=$((pos + ${#gap} + ${#w}))
    done
    local cur=${words[${#words[@]}-1]}
    local prog=${words[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}

    local out l
    out=$("$prog" @REQUEST@ "${words[@]:1}" 2>/dev/null)
    local -a lines=()
    while IFS= read -r l; do lines+=("$l"); done <<<"$out"
    local n=${#lines[@]}
    ((n > 0)) || return 0
    [[ ${lines[n-1]} =~ ^:([0-9]+)$ ]] || return 0
    local directive=${BASH_REMATCH[1]}
    unset "lines[n-1]"
    ((directive & 1)) && return 0

    # Readline replaces only what follows the last "=" or ":" it breaks words
    # at, so the candidates lose the part before it.
    local trim= breaks= c
    for c in = :; do [[ $COMP_WORDBREAKS == *"$c"* ]] && breaks+=$c; done
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
        trim=${cur%"${cur##*["$breaks"]}"}
    fi

    local -a names=() descs=()
    for l in "${lines[@]}"; do
        [[ -n $l ]] || continue
        names+=("${l%%$'\t'*}")
        if [[ $l == *$'\t'* ]]; then descs+=("${l#*$'\t'}"); else descs+=(""); fi
    done
    COMPREPLY=()
    if ((${#names[@]} == 0)); then
        ((directive & 4)) || compopt -o default 2>/dev/null
        return 0
    fi
    ((directive & 2)) && compopt -o nospace 2>/dev/null

    local width=0 name
    for name in "${names[@]}"; do ((${#name} > width)) && width=${#name}; done
    width=$((width - ${#trim}))
    for ((i = 0; i < ${#names[@]}; i++)); do
        name=${names[i]#"$trim"}
        # Descriptions only when readline lists several entries: it inserts
        # just their common start, which ends before the padding since no
        # two names are the same.
        if ((${#names[@]} > 1)) && [[ -n ${descs[i]} ]]; then
            printf -v name '%-*s  (%s)' "$width" "$name" "${descs[i]}"
            if [[ ${COLUMNS:-} =~ ^[0-9]+$ ]] && ((COLUMNS > width + 8 && ${#name} >= COLUMNS)); then
                name="${name:0:COLUMNS-5}...)"
            fi
        fi
        COMPREPLY+=("$name")
    done
    return 0
}

complete -F __@FUNC@_complete @NAME@
)SCRIPT";

// names and displays run in parallel, since compadd pairs them by position; both loops must
// therefore skip the same empty lines. For "--sort=s" the head is "--sort=", which moves from
// PREFIX to IPREFIX, so the answer "--sort=size" is matched as "size" against "s". The error bit
// is tested before anything else, so a directive of 5 (4 + 1) offers nothing. With no candidates,
// 4 returns at once and 0 falls back to _files. The closing test tells the two ways of loading
// apart: an autoloaded file must complete right away, a sourced one only registers the function.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it for this session with:  source <(@NAME@ completion zsh)
# or save it as _@NAME@ in a directory of $fpath.

__@FUNC@_complete() {
    emulate -L zsh
    local -a args lines names displays opts
    local out line name directive width=0 described=0
    # The words before the one being completed, then that word up to the cursor.
    args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    out=$(${(Q)words[1]} @REQUEST@ "${args[@]}" 2>/dev/null)
    lines=("${(@f)out}")
    [[ ${lines[-1]} == :<-> ]] || return 1
    directive=${lines[-1]#:}
    lines[-1]=()
    (( directive & 1 )) && return 1

    # For "--option=value" the candidates repeat "--option="; leave it out of
    # what zsh matches and lists, as its own option completion does.
    local head=
    if [[ $PREFIX == -*=* ]]; then
        head=${PREFIX%%=*}=
        IPREFIX+=$head
        PREFIX=${PREFIX#"$head"}
    fi
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        line=${line#"$head"}
        name=${line%%$'\t'*}
        names+=("$name")
        (( ${#name} > width )) && width=${#name}
        [[ $line == *$'\t'* ]] && described=1
    done
    if (( ${#names} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    if (( described )); then
        for line in "${lines[@]}"; do
            [[ -n $line ]] || continue
            line=${line#"$head"}
            name=${line%%$'\t'*}
            if [[ $line == *$'\t'* ]]; then
                displays+=("${(r:width:)name}  -- ${line#*$'\t'}")
            else
                displays+=("$name")
            fi
        done
        opts+=(-l -d displays)
    fi
    (( directive & 2 )) && opts+=(-S '')
    compadd "${opts[@]}" -- "${names[@]}"
}

if [[ ${funcstack[1]} == _@NAME@ ]]; then
    # Autoloaded from $fpath: this file is the body of _@NAME@.
    __@FUNC@_complete "$@"
elif (( ${+functions[compdef]} )); then
    compdef __@FUNC@_complete @NAME@
fi
)SCRIPT";

// Fish splits the answer into one list element a line, and "string replace -f" fails when the last
// one is no directive, which ends the function with no candidates. There is no bitwise test here,
// so bits are picked out by arithmetic: 4 gives 4 % 2 = 0 (no error) and floor(4 / 4) % 2 = 1 (no
// file names). Fish reads a tab in a candidate as the start of its description, so the lines are
// printed unchanged. The "-e" line drops earlier completions of the program before the new one is
// added, and "-f" turns off fish's own file names, which is why the fallback calls
// __fish_complete_path itself.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @NAME@
#
# Load it for this session with:  @NAME@ completion fish | source

function __@FUNC@_complete
    # The words before the one being completed, then that word up to the cursor.
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQUEST@ $tokens[2..-1] "$current" 2>/dev/null)
    set -q out[1]; or return
    set -l directive (string replace -rf '^:([0-9]+)$' '$1' -- $out[-1]); or return
    set -e out[-1]
    if test (math "$directive % 2") -eq 1
        return
    end
    if not set -q out[1]
        if test (math "floor($directive / 4) % 2") -eq 0
            __fish_complete_path "$current"
        end
        return
    end
    printf '%s\n' $out
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// For "prog files l" the elements after the program are files and l; the l is dropped and
// $WordToComplete put in its place. After a trailing space $WordToComplete is empty, nothing is
// dropped, and an empty word is added, so the program can tell "files" from "files ". The
// directive is read from $Matches, which the successful match on the last line fills. Each line is
// split at its first tab only, and the name stands in for an absent description because
// CompletionResult does not accept an empty tooltip. The block is registered without a name, so
// this script has no @FUNC@.
constexpr std::string_view kPowerShell = R"SCRIPT(# PowerShell completion for @NAME@
#
# Load it for this session with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $text = {
        param($element)
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $element.Value
        } else {
            $element.Extent.Text
        }
    }
    # The words left of the cursor; the word being completed is replaced by
    # its part left of the cursor (an empty word after a space).
    $elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition })
    $program = & $text $elements[0]
    $words = @($elements | Select-Object -Skip 1 | ForEach-Object { & $text $_ })
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -SkipLast 1)
    }
    $words += $WordToComplete

    # Windows PowerShell and PowerShell before 7.3 drop empty arguments of
    # programs; a pair of double quotes arrives as an empty one.
    if ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
        $words = @($words | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }
    $out = @(& $program @REQUEST@ @words 2>$null)
    if ($out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    if ($directive -band 1) { return }

    $results = @()
    foreach ($line in @($out | Select-Object -SkipLast 1)) {
        if ($line -eq '') { continue }
        $name, $description = $line -split "`t", 2
        if (-not $description) { $description = $name }
        $results += [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
    if ($results.Count -eq 0 -and ($directive -band 4)) {
        # Nothing at all would make PowerShell offer file names instead.
        return ''
    }
    $results
}
)SCRIPT";

// Changes s in place. from must not be empty, as an empty pattern is found at every position and
// the loop would not end. Neither view may point into s, whose characters move as it grows or
// shrinks.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again: replacing "a" by "aa" in "ba" gives "baa" and stops.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Keeps the length in bytes: "my-tool" becomes "my_tool", and a character of two bytes becomes two
// underscores. A leading digit may stay because the scripts put "__" in front of the result.
std::string Identifier(std::string_view program) {
  std::string id(program);
  for (char& c : id) {
    // The ranges are spelled out so that the result does not depend on the locale, as isalnum
    // would.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return id;
}

}  // namespace

// The views point to string literals, so they stay valid for the whole run.
std::string_view ShellName(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::kBash:
      return "bash";
    case CompletionShell::kZsh:
      return "zsh";
    case CompletionShell::kFish:
      return "fish";
    case CompletionShell::kPowerShell:
      return "powershell";
  }
  // Reached only for a value outside the enumeration; the switch has no default, which lets a
  // compiler warn when a new shell is not handled.
  return "";
}

// Picks the text for the shell, then fills in the program name in one place for all of them. Only
// @NAME@ is replaced here, so another placeholder put in these texts would reach the user as it
// stands.
std::string ShellInstructions(CompletionShell shell, std::string_view program) {
  std::string text;
  switch (shell) {
    case CompletionShell::kBash:
      // The saved file carries the name of the command, since that is how bash-completion finds it
      // when the command is first completed.
      text =
          "Print the completion script for bash (version 4 or later; no other package\n"
          "is needed).\n"
          "\n"
          "To complete @NAME@ in the current session:\n"
          "\n"
          "  source <(@NAME@ completion bash)\n"
          "\n"
          "To complete it in every new session, add that line to ~/.bashrc, or save the\n"
          "script where bash-completion looks for it on demand:\n"
          "\n"
          "  mkdir -p ~/.local/share/bash-completion/completions\n"
          "  @NAME@ completion bash > ~/.local/share/bash-completion/completions/@NAME@\n"
          "\n"
          "Add --no-descriptions to leave out the one-line descriptions.";
      break;
    case CompletionShell::kZsh:
      // The file name _@NAME@ is not free to choose: the end of the zsh script compares the
      // running function with that name to see whether it was autoloaded. The directory has to be
      // in $fpath before compinit runs because compinit is what scans it for "#compdef" lines.
      text =
          "Print the completion script for zsh.\n"
          "\n"
          "Completion must be switched on first; if your ~/.zshrc does not do it yet:\n"
          "\n"
          "  echo 'autoload -U compinit && compinit' >> ~/.zshrc\n"
          "\n"
          "To complete @NAME@ in the current session:\n"
          "\n"
          "  source <(@NAME@ completion zsh)\n"
          "\n"
          "To complete it in every new session, save the script as _@NAME@ in a\n"
          "directory of your $fpath, for example:\n"
          "\n"
          "  mkdir -p ~/.zfunc\n"
          "  @NAME@ completion zsh > ~/.zfunc/_@NAME@\n"
          "\n"
          "and name that directory in ~/.zshrc, before compinit runs:\n"
          "\n"
          "  fpath=(~/.zfunc $fpath)\n"
          "\n"
          "Add --no-descriptions to leave out the one-line descriptions.";
      break;
    case CompletionShell::kFish:
      text =
          "Print the completion script for fish.\n"
          "\n"
          "To complete @NAME@ in the current session:\n"
          "\n"
          "  @NAME@ completion fish | source\n"
          "\n"
          "To complete it in every new session, save the script where fish loads\n"
          "completions on demand:\n"
          "\n"
          "  @NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish\n"
          "\n"
          "Add --no-descriptions to leave out the one-line descriptions.";
      break;
    case CompletionShell::kPowerShell:
      // Out-String joins the lines into one string, since Invoke-Expression would otherwise run
      // each piped line by itself and fail on a block that spans several.
      text =
          "Print the completion script for PowerShell.\n"
          "\n"
          "To complete @NAME@ in the current session:\n"
          "\n"
          "  @NAME@ completion powershell | Out-String | Invoke-Expression\n"
          "\n"
          "To complete it in every new session, add that line to your PowerShell\n"
          "profile (the file named by $PROFILE).\n"
          "\n"
          "Add --no-descriptions to leave out the one-line descriptions.";
      break;
  }
  ReplaceAll(text, "@NAME@", program);
  return text;
}

// With the program "my-tool", the line "complete -F __@FUNC@_complete @NAME@" becomes "complete -F
// __my_tool_complete my-tool": the function gets the cleaned name, the completed command keeps the
// name as given.
std::string CompletionScript(CompletionShell shell, std::string_view program, bool withDescriptions) {
  // In the order of CompletionShell.
  constexpr std::string_view kScripts[] = {kBash, kZsh, kFish, kPowerShell};
  // The enumerator is used as an index without a check, so shell must be one of the four, and a
  // new enumerator needs its script at the same place in the array.
  std::string script(kScripts[static_cast<int>(shell)]);
  ReplaceAll(script, "@REQUEST@", withDescriptions ? "__complete" : "__completeNoDesc");
  ReplaceAll(script, "@FUNC@", Identifier(program));
  // The name goes in last, so placeholder-like text inside it is not taken for @REQUEST@ or
  // @FUNC@. The two earlier replacements cannot bring in a new placeholder, since neither inserts
  // an "@".
  ReplaceAll(script, "@NAME@", program);
  return script;
}

}  // namespace kestro::cli
