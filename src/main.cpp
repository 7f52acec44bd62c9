#include "cmd/root.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return kestro::cmd::Execute(kestro::platform::Arguments(argc, argv)); }
