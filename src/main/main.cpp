// brivola-connect: the program's entry. Everything runs from Run on this, the
// process's first thread.
#include "main/entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return brivola::main::Run(brivola::platform::CommandLineArgs(argc, argv));
}
