// The program's entry: the command line, the session run and the standalone
// start.
//
//   (no argument)                      standalone product start
//   PATH | --console PATH              one platform session
//   --schedule-owned-terminal-close A B   not served here: exit status 2
//   --owned-terminal-close-worker A B     does nothing: exit status 0
//
// Failures go to standard error as "Telvora: <error>" (the child's as
// "Telvora core: <error>") with exit status 2.
#pragma once

#include <string>
#include <vector>

#include "platformhost/message_box.h"
#include "platformhost/protocol.h"
#include "platformhost/session.h"

namespace platformhost {

// What the entry needs from outside: the operation handlers and the box.
struct EntryServices {
  PlatformHandlers* handlers = nullptr;
  MessageBox* box = nullptr;
  base::Random* random = nullptr;
};

// The exit status of the program run with `args` (after the program name).
int Main(const std::vector<std::string>& args, const EntryServices& services);

// One session with the descriptor at `descriptorPath`; the exit status.
int RunSession(const std::string& descriptorPath, bool console, const PackageLayout& package,
               const EntryServices& services);

}  // namespace platformhost
