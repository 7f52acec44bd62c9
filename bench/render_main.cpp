// Renders one response body from a file, for timing: render_main FILE [MODE].
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "output/output.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: render_main FILE [MODE]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  std::ios::sync_with_stdio(false);
  kestro::output::Print(body.str(), argc > 2 ? argv[2] : "json", std::cout, std::cerr);
  return 0;
}
