#include "testkit/stream_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace testkit {

base::Error WriteStreamSenderConfig(const std::string& path,
                                    const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  if (!out) return base::Error::New("stream sender config not written");
  return {};
}

StreamSenderRecord::StreamSenderRecord(std::string path) : path_(std::move(path)) {
  ::mkfifo(path_.c_str(), 0600);
  // Read and write: no sender's open waits for a reader, and the end of one
  // sender is no end of the record.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { readLoop(); });
}

StreamSenderRecord::~StreamSenderRecord() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  reader_.join();
  ::close(fd_);
  ::close(stop_);
}

void StreamSenderRecord::readLoop() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> StreamSenderRecord::WaitFor(std::string_view prefix, std::size_t from) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> StreamSenderRecord::WaitForAll(std::string_view prefix,
                                                        std::size_t count) {
  std::unique_lock lock(mu_);
  std::vector<std::string> found;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    found.clear();
    for (const std::string& line : lines_)
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found.size() >= count;
  });
  return found;
}

std::size_t StreamSenderRecord::Count() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<std::string> StreamSenderRecord::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

StreamSenderPackage::StreamSenderPackage(const std::string& root, const std::string& senderProgram)
    : tree(root + "/package") {
  std::ifstream in(senderProgram, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The flat layout of this build's package (nativepackage's role paths).
  tree.Program("bin/qs-e2ee");
  tree.Program("bin/qs-consent-dialog");
  tree.File("bin/qs-stream-sender", bytes.str(), 0755);
  for (std::string_view p :
       {"bin/qs-native-capture", "bin/qs-vpx-encode", "bin/qs-wasapi-process-loopback",
        "bin/qs-virtual-file-stdio-host", "bin/qs-virtual-file-bridge"})
    tree.Program(p);
  written = tree.Write();
}

std::string StreamSenderPackage::ConfigPath() const {
  const std::string& root = tree.Root();
  return root.substr(0, root.rfind('/')) + "/qs-stream-sender.conf";
}

}  // namespace testkit
