// qs-companion: the program's entry point.
//
// Commands are dispatched from a table; until a command is served here the
// program answers as for an unknown command: "qs-companion:" and the error on
// standard error, exit status 1.
#include <cstdio>
#include <string>

#include "base/error.h"

namespace {

const base::Error ErrUnknownCommand = base::Error::Fixed("unknown qs-companion command");

base::Error Run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return ErrUnknownCommand;
}

}  // namespace

int main(int argc, char** argv) {
  base::Error err = Run(argc, argv);
  if (err) {
    std::fprintf(stderr, "qs-companion: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
