// The fake stream sender's side of a test (testkit/cmd/qs-fake-stream-sender):
// its behaviour file, the record it writes, and a verified package that holds
// it as the stream sender.
//
//   testkit::StreamSenderRecord record(scratch / "record");
//   testkit::WriteStreamSenderConfig(scratch / "qs-stream-sender.conf",
//                                    {"record=" + record.Path(), "answer=twice"});
//   ... start the sender ...
//   auto line = record.WaitFor("command=");   // blocks until the sender wrote it
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testkit/package_tree.h"

namespace testkit {

// Writes the behaviour file, one "name=value" line per entry.
base::Error WriteStreamSenderConfig(const std::string& path, const std::vector<std::string>& lines);

// A FIFO the senders write their record lines to, read by a thread of its own
// as they come (so a sender never waits for the test).
class StreamSenderRecord {
 public:
  explicit StreamSenderRecord(std::string path);
  ~StreamSenderRecord();
  StreamSenderRecord(const StreamSenderRecord&) = delete;
  StreamSenderRecord& operator=(const StreamSenderRecord&) = delete;

  const std::string& Path() const { return path_; }
  // The first line (counting from line `from`) that begins with `prefix`,
  // waiting for it; nullopt after 60 s without one (a hang guard, not a
  // timing check).
  std::optional<std::string> WaitFor(std::string_view prefix, std::size_t from = 0);
  // The lines that begin with `prefix` (prefix removed), once at least
  // `count` have arrived (or after the same 60 s guard). Lines reach the
  // record on the sender's own schedule: read what a check needs this way.
  std::vector<std::string> WaitForAll(std::string_view prefix, std::size_t count);
  // How many lines have arrived, and a copy of them.
  std::size_t Count();
  std::vector<std::string> Lines();

 private:
  void readLoop();

  std::string path_;
  int fd_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// A package tree whose stream sender is the fake sender (its bytes copied
// from `senderProgram`) beside the other streaming programs, written and ready
// to verify. The behaviour file of a sender run from it is ConfigPath().
struct StreamSenderPackage {
  explicit StreamSenderPackage(const std::string& root, const std::string& senderProgram);
  PackageTree tree;
  std::string ConfigPath() const;
  base::Error written;  // Write()'s result
};

}  // namespace testkit
