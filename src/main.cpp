#include "cmd/root.h"

int main(int argc, char** argv) { return kestro::cmd::Execute(std::vector<std::string>(argv + 1, argv + argc)); }
