// The operations of the platform request protocol on an X11 desktop: capture
// and keyboard input on DISPLAY, the confirmation in a zenity box, and text
// recognition through the package's adapter.
#pragma once

#include <string>

#include "base/context.h"
#include "platformhost/keyboard.h"
#include "platformhost/message_box.h"
#include "platformhost/protocol.h"
#include "platformhost/recognize.h"

namespace platformhost {

class DesktopHandlers : public PlatformHandlers {
 public:
  // `ocrAdapter`: the adapter's absolute path ("" when the package root is
  // unknown). The backend and the box must outlive the handlers.
  DesktopHandlers(std::string ocrAdapter, KeyboardBackend& keyboard, MessageBox& box)
      : recognizer_(std::move(ocrAdapter)), keyboard_(keyboard), box_(box) {}

  OperationResult captureScreen(const base::ClassicObject& arguments,
                                const std::string& workspace) override;
  OperationResult recognizeScreen(const base::ClassicObject& arguments,
                                  const std::string& workspace) override;
  OperationResult performPlatformInput(const std::string& operation,
                                       const base::ClassicObject& arguments,
                                       base::WallTime deadline) override;
  OperationResult confirmSecureChannel(const base::ClassicObject& arguments,
                                       base::WallTime deadline) override;
  // Ends running adapters, stops paced typing between presses and closes open
  // confirmation boxes (answered No).
  void EndSession() override;

 private:
  ScreenRecognizer recognizer_;
  KeyboardBackend& keyboard_;
  MessageBox& box_;
  base::CancelableContext session_ = base::WithCancel(base::Context::Background());
};

}  // namespace platformhost
