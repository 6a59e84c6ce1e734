#include "platformhost/platform_handlers.h"

#include "platformhost/capture.h"
#include "platformhost/confirm.h"

namespace platformhost {

OperationResult DesktopHandlers::captureScreen(const base::ClassicObject& arguments,
                                               const std::string& workspace) {
  return platformhost::captureScreen(arguments, workspace);
}

OperationResult DesktopHandlers::recognizeScreen(const base::ClassicObject& arguments,
                                                 const std::string& workspace) {
  return recognizer_.recognizeScreen(arguments, workspace);
}

OperationResult DesktopHandlers::performPlatformInput(const std::string& operation,
                                                      const base::ClassicObject& arguments,
                                                      base::WallTime deadline) {
  return platformhost::performPlatformInput(operation, arguments, deadline, keyboard_,
                                            base::SystemWallClock(), session_.ctx);
}

OperationResult DesktopHandlers::confirmSecureChannel(const base::ClassicObject& arguments,
                                                      base::WallTime deadline) {
  return platformhost::confirmSecureChannel(arguments, deadline, box_, session_.ctx);
}

void DesktopHandlers::EndSession() {
  recognizer_.EndSession();
  session_.cancel();
}

}  // namespace platformhost
