// The packaged dialog renderer for tests: a package tree whose
// "bin/qs-consent-dialog" is the program qs-fake-consent-dialog (its bytes
// copied in, so the manifest hashes what runs) with its behaviour file
// beside it, and the socket on which a started dialog announces itself.
//
//   testkit::FakeConsentDialog dialog(scratch / "package", QS_FAKE_CONSENT_DIALOG_PROGRAM);
//   dialog.behaviour = {{"allow", "true"}, {"agent", "false"}, {"media", "view"}};
//   ASSERT_FALSE(dialog.Write());
//   auto verified = nativepackage::verifyProductNativePackage(
//       dialog.tree.ManifestPath(), dialog.tree.ManifestSHA256());
//   ... RunDialog(ctx, verified->consentDialog, request) ...
//   std::string seen = dialog.Recorded();   // the request bytes it read
//
// Behaviour names are the program's (cmd/qs-fake-consent-dialog/main.cpp);
// "record" is set by Write. Only tests include this header.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "testkit/package_tree.h"

namespace testkit {

class FakeConsentDialog {
 public:
  static constexpr const char* kDialogPath = "bin/qs-consent-dialog";
  static constexpr const char* kBehaviourPath = "bin/qs-consent-dialog.behaviour";

  FakeConsentDialog(std::string root, std::string program)
      : tree(root + "/package"), dir_(std::move(root)), program_(std::move(program)) {}

  PackageTree tree;
  std::map<std::string, std::string> behaviour;

  // Writes the package with the current behaviour (the record path added).
  base::Error Write() {
    std::ifstream in(program_, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) return base::Error::New("fake consent dialog: cannot read " + program_);
    tree.Program(kDialogPath, bytes);
    std::string text = "record=" + RecordPath() + "\n";
    for (const auto& [name, value] : behaviour) text += name + "=" + value + "\n";
    tree.File(kBehaviourPath, text);
    ::unlink(RecordPath().c_str());
    return tree.Write();
  }

  std::string RecordPath() const { return dir_ + "/dialog-request.json"; }

  // The request the dialog read; none when it never ran.
  std::optional<std::string> Recorded() const {
    std::ifstream in(RecordPath(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string dir_;
  std::string program_;
};

// A Unix socket a started dialog connects to ("announce" behaviour), so a
// test knows that the dialog and its child are running. Whoever else may end
// the wait (the run returning early) connects through Release, or ends every
// wait through End once nothing is to announce any more.
class DialogAnnouncements {
 public:
  explicit DialogAnnouncements(std::string path) : path_(std::move(path)) {
    ended_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    ::unlink(path_.c_str());
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                     ::listen(fd_, 4) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DialogAnnouncements() {
    if (fd_ >= 0) ::close(fd_);
    if (ended_ >= 0) ::close(ended_);
    ::unlink(path_.c_str());
  }
  DialogAnnouncements(const DialogAnnouncements&) = delete;
  DialogAnnouncements& operator=(const DialogAnnouncements&) = delete;

  const std::string& Path() const { return path_; }
  bool Listening() const { return fd_ >= 0; }

  // The next line sent: "PID CHILD" from the dialog, or "released"; empty
  // once End was called and every line sent before has been taken.
  std::string Await() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ended_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, ended_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) return {};
    }
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return {};
    std::string line;
    char c;
    while (::read(conn, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(conn);
    return line;
  }

  // Ends every wait, now and later, with an empty line: the run that would
  // have announced has ended. Reset arms the waits again for a next run.
  void End() {
    const std::uint64_t one = 1;
    if (ended_ >= 0) (void)!::write(ended_, &one, sizeof one);
  }
  void Reset() {
    std::uint64_t count = 0;
    if (ended_ >= 0) (void)!::read(ended_, &count, sizeof count);
  }

  // Sends "released", for a waiter whose dialog will never announce.
  void Release() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      (void)!::write(fd, "released\n", 9);
    if (fd >= 0) ::close(fd);
  }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  std::string path_;
  int fd_ = -1;
  int ended_ = -1;
};

}  // namespace testkit
