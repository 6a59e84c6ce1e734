// "screen.ocr": the packaged text-recognition adapter run on a capture.
//
// The adapter is the executable "platform/linux_ocr" of the package root,
// started by its absolute path without a shell, with the arguments
// "-InputPath", the resolved image, "-FrameId", the frame id, "-Languages",
// the languages joined by "," and, with a region, "-RoiJson" and its JSON. It
// runs in its own process group with this program's environment and current
// directory, its output and error on one pipe, without a time limit; the
// groups still running when the session ends are killed.
//
// Caller values become arguments, so none may pass for an option: a frame id
// that begins with "-" or holds bytes outside 0x21–0x7E is refused like a
// missing one, and language elements that are not language tags
// (^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$) are skipped as other non-strings are.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/classic_json.h"
#include "platformhost/protocol.h"

namespace platformhost {

// The languages argument: the array's language-tag strings in order, else
// "de-DE,en-US" when "languages" is not an array.
std::string recognitionLanguages(const base::ClassicObject& arguments);

class ScreenRecognizer {
 public:
  // `adapter` is the adapter's absolute path, "" when the package root is
  // unknown.
  explicit ScreenRecognizer(std::string adapter) : adapter_(std::move(adapter)) {}
  ~ScreenRecognizer() { EndSession(); }
  ScreenRecognizer(const ScreenRecognizer&) = delete;
  ScreenRecognizer& operator=(const ScreenRecognizer&) = delete;

  // Checks the image against the workspace's "captures" directory, runs the
  // adapter and answers the one JSON object it printed.
  OperationResult recognizeScreen(const base::ClassicObject& arguments,
                                  const std::string& workspace);

  // Kills the process group of every adapter still running; later starts are
  // refused as start failures.
  void EndSession();

 private:
  const std::string adapter_;
  std::mutex mu_;
  std::set<pid_t> running_;
  bool ended_ = false;
};

}  // namespace platformhost
