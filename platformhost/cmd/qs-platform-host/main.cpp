// qs-platform-host: the product's desktop entry and the platform service of
// the packaged core (see platformhost/entry.h).
#include <string>
#include <vector>

#include "base/random.h"
#include "platformhost/entry.h"
#include "platformhost/message_box.h"
#include "platformhost/platform_handlers.h"
#include "platformhost/session.h"
#include "platformhost/x11_keyboard.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = platformhost::executableRoot();
  platformhost::XTestKeyboard keyboard;
  platformhost::DesktopHandlers handlers(
      root ? platformhost::PackageLayout::At(*root).ocr : std::string(), keyboard,
      platformhost::DesktopMessageBox());
  platformhost::EntryServices services;
  services.handlers = &handlers;
  services.box = &platformhost::DesktopMessageBox();
  services.random = &base::SystemRandom();
  return platformhost::Main(args, services);
}
