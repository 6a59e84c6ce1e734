// qs-platform-host: the product's desktop entry and the platform service of
// the packaged core (see platformhost/entry.h).
#include <string>
#include <vector>

#include "base/random.h"
#include "platformhost/entry.h"
#include "platformhost/message_box.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platformhost::EntryServices services;
  services.handlers = &platformhost::UnimplementedHandlers();
  services.box = &platformhost::DesktopMessageBox();
  services.random = &base::SystemRandom();
  return platformhost::Main(args, services);
}
