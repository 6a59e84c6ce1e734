// Message boxes of a program without windows of its own: zenity run as a child
// (every text one argument, never through a shell) on the user's desktop, or,
// without a desktop (neither DISPLAY nor WAYLAND_DISPLAY) or without zenity, a
// line on standard error.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platformhost {

class MessageBox {
 public:
  virtual ~MessageBox() = default;

  // Shows an error box with one OK button and waits until it is closed. Unless
  // the box was confirmed with OK (it could not be shown, or was closed
  // without it), the text also goes to standard error.
  virtual void ShowError(const std::string& title, const std::string& text) = 0;

  // A yes/no question that runs until answered or closed.
  class Question {
   public:
    virtual ~Question() = default;
    // The box's process id (0 when the question went to the terminal).
    virtual pid_t pid() const = 0;
    // Waits for the answer: true for yes; no, a closed box or a failure: false.
    virtual bool Wait() = 0;
    // Closes the box (signals its process); Wait() then answers false.
    virtual void Close() = 0;
  };
  // Starts a yes/no box. Fails when no box can be shown.
  virtual base::Result<std::unique_ptr<Question>> Ask(const std::string& title,
                                                      const std::string& text) = 0;
};

// zenity run with `environment` ("NAME=value" texts), which also says whether
// a desktop is reachable (DISPLAY or WAYLAND_DISPLAY set and non-empty).
class ZenityMessageBox : public MessageBox {
 public:
  explicit ZenityMessageBox(std::vector<std::string> environment);
  void ShowError(const std::string& title, const std::string& text) override;
  base::Result<std::unique_ptr<Question>> Ask(const std::string& title,
                                              const std::string& text) override;

 private:
  pid_t Spawn(const std::vector<std::string>& argv) const;
  std::vector<std::string> environment_;
  bool desktop_ = false;
};

// The box of this process's own environment.
MessageBox& DesktopMessageBox();

}  // namespace platformhost
