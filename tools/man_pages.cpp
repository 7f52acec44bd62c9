// kestro-man-pages DIR: writes the manual pages of kestro into DIR, one per
// command of the tree ("kestro.1", "kestro-emails.1", "kestro-emails-send.1",
// ...). Run at build time, so the pages always match the program they ship
// with; the program itself shows none of this.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "cli/man.h"
#include "cmd/env.h"
#include "cmd/root.h"
#include "version/version.h"

namespace {

using kestro::cli::ManSection;

// What only the program's own page explains: where its settings come from
// and which files it touches.
std::vector<ManSection> RootSections() {
  // Each entry is a heading and a body already written in roff. Backslashes are doubled for C++:
  // `\\fB` reaches roff as \fB, and `\\e` as \e, which prints one backslash. Requests such as .TP
  // count only at the start of a line, so the text before them must end in \n. Adjacent literals
  // join with nothing between them, so a piece that runs on needs its own trailing space. The .RS
  // in FILES needs its .RE, or the entries after it would stay indented.
  return {
      {"ENVIRONMENT",
       ".TP\n.B KESTRO_API_KEY\n"
       "The API key, when \\fB\\-\\-api\\-key\\fR is not given; it wins over the stored key.\n"
       ".TP\n.B KESTRO_DEBUG\n"
       "Set to \\fBapi\\fR, \\fB1\\fR or \\fBtrue\\fR, every request is traced on standard error: "
       "method, URL, headers and bodies sent and received (a body cut at 64 KiB), redirects, "
       "rate-limit waits and timings. The API key is masked.\n"
       ".TP\n.BR CI \", \" NO_UPDATE_CHECK\n"
       "Either set to \\fBtrue\\fR, exactly, turns off the look for a newer release that commands "
       "other than \\fBupdate\\fR, \\fBversion\\fR, \\fBconfigure\\fR and \\fBhelp\\fR make at most "
       "once every four hours.\n"
       ".TP\n.B APPDATA\n"
       "When set and not empty, the configuration folder is \\fI$APPDATA/kestro\\fR, on every system.\n"
       ".TP\n.B XDG_CONFIG_HOME\n"
       "Otherwise, on systems other than Windows, the configuration folder is "
       "\\fI$XDG_CONFIG_HOME/kestro\\fR when this holds an absolute path, else \\fI~/.config/kestro\\fR.\n"
       ".TP\n.BR HOME \", \" USERPROFILE\n"
       "The home folder (USERPROFILE on Windows, else HOMEDRIVE and HOMEPATH) that the default "
       "configuration folder lies in.\n"
       ".TP\n.BR https_proxy \", \" HTTPS_PROXY\n"
       "The proxy for https:// requests (the lower-case name first), as \\fIhost:port\\fR or a URL.\n"
       ".TP\n.B http_proxy\n"
       "The proxy for http:// requests. Only the lower-case name counts: a web server running a "
       "program sets HTTP_PROXY from a request's Proxy header.\n"
       ".TP\n.BR all_proxy \", \" ALL_PROXY\n"
       "The proxy for requests that the two above leave without one.\n"
       ".TP\n.BR no_proxy \", \" NO_PROXY\n"
       "Hosts reached without a proxy: a comma-separated list of names, each also matching its "
       "subdomains, or \\fB*\\fR for every host.\n"
       ".TP\n.BR SSL_CERT_FILE \", \" SSL_CERT_DIR\n"
       "A file of trusted certificate authorities, and a folder of them (hashed names, as "
       "\\fBopenssl rehash\\fR writes them), instead of the system's; not on Windows, which uses its "
       "certificate store.\n"
       ".TP\n.B DPKG_ADMINDIR\n"
       "Where \\fBkestro update\\fR looks for dpkg's database, as dpkg does (default "
       "\\fI/var/lib/dpkg\\fR): a program that the package \\fBkestro\\fR installed is updated "
       "by the package manager, not by itself.\n"},
      {"FILES",
       ".TP\n.I config.json\n"
       "The stored API key and base URL, written by \\fBkestro configure\\fR, readable by its owner only. "
       "It lies in the configuration folder:\n"
       ".RS\n.TP\nLinux and other POSIX systems\n"
       "\\fI$APPDATA/kestro/config.json\\fR when APPDATA is set, else "
       "\\fI$XDG_CONFIG_HOME/kestro/config.json\\fR, else \\fI~/.config/kestro/config.json\\fR\n"
       ".TP\nWindows\n"
       "\\fI%APPDATA%\\ekestro\\econfig.json\\fR, else "
       "\\fI%USERPROFILE%\\eAppData\\eRoaming\\ekestro\\econfig.json\\fR\n"
       ".RE\n"
       ".TP\n.I update\\-check.json\n"
       "Beside \\fIconfig.json\\fR: when the last look for a newer release was made and what it found.\n"
       ".TP\n.IR P .new\n"
       "Where \\fBkestro update\\fR writes the downloaded and verified release before moving it into "
       "place, \\fIP\\fR being the path of the running executable (for example "
       "\\fI/usr/bin/kestro.new\\fR).\n"
       ".TP\n.IR P .backup\n"
       "The previous executable, kept until the new one is in place at \\fIP\\fR.\n"
       ".PP\n"
       "Both lie beside the executable, so \\fBkestro update\\fR needs write access to its folder. "
       "A copy installed by the Debian package or the Windows installer is left to them: "
       "\\fBkestro update\\fR names the command that updates it and changes nothing.\n"},
      {"EXIT STATUS",
       ".TP\n.B 0\n"
       "Success; also help, and a group command run without one of its commands.\n"
       ".TP\n.B 1\n"
       "Any failure, reported on standard error as one line beginning with \\(lqError:\\(rq.\n"},
  };
}

}  // namespace

// Fixes the environment first, then builds the command tree, then writes one page per command.
// Exits with 2 on wrong usage, 1 at the first page that cannot be written and 0 when all are done.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestro-man-pages DIR\n";
    return 2;
  }
  // The folder must already exist: opening a stream creates files but no directories, so a missing
  // one fails at the first page.
  std::string dir = argv[1];
  // The configure command's text names the configuration file of the user
  // who runs it: on a page it should name the usual place, not the builder's.
  unsetenv("APPDATA");
  // Both variables have to go, since either one would take the place of ~/.config/kestro in the
  // path.
  unsetenv("XDG_CONFIG_HOME");
  // Nothing expands the tilde here: it stays a literal character, so a path built from HOME reads
  // ~/.config/kestro/config.json. The final 1 overwrites the HOME that is already set. This has to
  // come before the tree is built, or texts made while building it could hold the builder's
  // folder.
  setenv("HOME", "~", 1);

  // Declared before root and so destroyed after it, which keeps it alive for as long as the tree
  // may refer to it.
  const kestro::cmd::Env env;  // built to be read: nothing runs
  auto root = kestro::cmd::NewRoot(env);
  kestro::cli::Prepare(*root);
  // These are plain pointers, one of them the root itself, so root has to stay alive until the
  // loop ends.
  for (kestro::cli::Command* c : kestro::cli::ManCommands(*root)) {
    // Made anew for each command, so that the root's extra sections do not carry over to the pages
    // after it.
    kestro::cli::ManOptions options;
    options.source = root->Name() + " " + kestro::version::Version;
    if (c == root.get()) {
      options.sections = RootSections();
      // The walk over the tree does not yield this page: man_pages_test.cpp adds its name to the
      // expected set by hand.
      options.seeAlso = {"kestro-sandbox(1)"};
    }
    // With DIR `man`, the send command's page becomes man/kestro-emails-send.1. The test builds
    // its expected names from ManPageName too, with .gz added, so a change to the suffix here must
    // be matched there.
    std::string path = dir + "/" + kestro::cli::ManPageName(*c) + ".1";
    // Binary mode writes the line ends as they are, and trunc keeps a shorter page from leaving
    // the tail of an older one behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << kestro::cli::ManPage(*c, options);
    // Closed before the check because output is buffered: a full disk may show only when the last
    // bytes are flushed. A failed open leaves the stream in a failed state too, so the one test
    // below covers opening, writing and closing.
    out.close();
    if (!out) {
      std::cerr << "kestro-man-pages: writing " << path << " failed\n";
      // Pages written before the failure stay in the folder; the nonzero status is what tells the
      // caller that the set is incomplete.
      return 1;
    }
  }
  return 0;
}
