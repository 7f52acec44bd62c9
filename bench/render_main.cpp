// Renders one response body from a file, for timing the renderer alone:
//   render_main FILE [MODE]
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "output/output.h"

// Exits 2 on a missing argument, 1 when the file cannot be opened or Print fails.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: render_main FILE [MODE]\n";
    return 2;
  }
  // Opened at its end so that tellg() below gives the size and the body is allocated once; without
  // seekg(0) the read would start there and get nothing.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "render_main: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string body(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  const kestro::Status printed =
      kestro::output::Print(body, argc > 2 ? argv[2] : "json", std::cout, std::cerr);
  if (!printed) {
    std::cerr << "Error: " << printed.message() << "\n";
    return 1;
  }
  return 0;
}
