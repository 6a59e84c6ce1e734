// What the kernel's process and socket tables say, for tests that check a
// program left nothing behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace testkit {

// The whole of a /proc file, or nothing when it cannot be opened or read. A
// process listed a moment ago may be reaped before or during the read, which
// then fails with ESRCH (a std::ifstream would throw from its buffer).
inline std::optional<std::string> ReadProcFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
  }
}

// Whether something listens on 127.0.0.1:`port`, as /proc/net/tcp tells.
inline bool LoopbackListening(int port) {
  std::ifstream in("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

// The socket inodes listening on `port` at any local address, IPv4 or IPv6,
// as /proc/net/tcp and /proc/net/tcp6 tell.
inline std::vector<std::string> ListeningInodes(int port) {
  const std::string suffix = fmt::format(":{:04X}", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && address.size() > suffix.size() &&
          address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether something listens on `port` at any local address, IPv4 or IPv6.
inline bool PortListening(int port) { return !ListeningInodes(port).empty(); }

// The inodes among `listening` that process `pid` holds, each once.
inline std::vector<std::string> ProcessInodesAmong(pid_t pid,
                                                   const std::vector<std::string>& listening) {
  std::vector<std::string> held;
  // A process may end while its table is read: every step takes an error code.
  std::error_code ec;
  for (std::filesystem::directory_iterator fd(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && fd != end; fd.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(fd->path(), linkError).string();
    if (linkError || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    const std::string inode = target.substr(8, target.size() - 9);
    if (std::find(listening.begin(), listening.end(), inode) != listening.end() &&
        std::find(held.begin(), held.end(), inode) == held.end()) {
      held.push_back(inode);
    }
  }
  return held;
}

// The inodes of the sockets listening on `port` (any address) that process
// `pid` holds. Socket inodes are not reused while a socket lives, so one taken
// here names that very socket machine-wide: another program that takes the
// same port later has other inodes.
inline std::vector<std::string> ProcessListeningInodes(pid_t pid, int port) {
  return ProcessInodesAmong(pid, ListeningInodes(port));
}

// The processes other than `except` that hold a socket listening on `port`
// (any address), as "pid (command)": for a failure message that names who
// had taken a fixed port a program under test could not listen on.
inline std::vector<std::string> OtherProcessesListeningOn(int port, pid_t except) {
  const std::vector<std::string> listening = ListeningInodes(port);
  std::vector<std::string> out;
  if (listening.empty()) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const std::string name = entry->path().filename();
    if (name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except || ProcessInodesAmong(pid, listening).empty()) continue;
    const std::string stat = ReadProcFile(entry->path() / "stat").value_or("");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    out.push_back(open != std::string::npos && close != std::string::npos && close > open
                      ? name + " " + stat.substr(open, close - open + 1)
                      : name);
  }
  return out;
}

// Whether process `pid` holds a socket listening on `port` (any address):
// unlike PortListening, another program on this machine that takes the same
// port does not count.
inline bool ProcessListens(pid_t pid, int port) {
  return !ProcessListeningInodes(pid, port).empty();
}

// Whether any of the sockets `inodes` (from ProcessListeningInodes) still
// listens on `port`, whichever process holds it now: a socket a program
// handed to a child outlives the program.
inline bool AnyStillListening(const std::vector<std::string>& inodes, int port) {
  for (const std::string& inode : ListeningInodes(port))
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  return false;
}

// The processes of session `sid` that are not zombies (a terminal session's
// program and whatever it started that stayed in the session), as
// "pid (command)".
inline std::vector<std::string> ProcessesInSession(pid_t sid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(entry.path() / "stat").value_or("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session) || session != sid || state == "Z") continue;
    out.push_back(name + " " + stat.substr(0, close + 1));
  }
  return out;
}

// How many entries directory `dir` holds (0 when it does not exist).
inline long DirectoryEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  return std::distance(std::filesystem::directory_iterator(dir),
                       std::filesystem::directory_iterator());
}

// What process `pid` holds now: its threads, open descriptors and resident
// memory (all 0 when it cannot be read).
struct ProcessUsage {
  long threads = 0;
  long descriptors = 0;
  long residentKiB = 0;
  friend bool operator==(const ProcessUsage&, const ProcessUsage&) = default;
};
inline ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage out;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto status = ReadProcFile(dir + "/status");
  if (!status) return out;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Threads:") fields >> out.threads;
    if (name == "VmRSS:") fields >> out.residentKiB;
  }
  out.descriptors = DirectoryEntries(dir + "/fd");
  return out;
}

}  // namespace testkit
