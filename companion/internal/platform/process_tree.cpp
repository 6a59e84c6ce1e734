#include "companion/internal/platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "companion/internal/platform/fd.h"

namespace platform {
namespace {

constexpr int kRounds = 64;

std::string ProcPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + std::string(rest);
}

// The whole of a small /proc file, or nothing.
std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd owned(fd);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The numbers in `text`, separated by anything else.
std::vector<pid_t> Numbers(std::string_view text) {
  std::vector<pid_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    pid_t value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec == std::errc() && value > 0) {
      out.push_back(value);
      p = next;
    } else {
      ++p;
    }
  }
  return out;
}

// A process's state letter and parent, from /proc/PID/stat.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcStat> ReadStat(pid_t pid) {
  auto text = ReadProcFile(ProcPath(pid, "/stat"));
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
  ProcStat st;
  st.state = (*text)[close + 2];
  auto parent = Numbers(std::string_view(*text).substr(close + 3, 16));
  if (parent.empty()) return std::nullopt;
  st.parent = parent.front();
  return st;
}

bool Dead(const ProcStat& st) { return st.state == 'Z' || st.state == 'X'; }

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const std::string& task : Entries(ProcPath(pid, "/task"))) {
    if (auto text = ReadProcFile(ProcPath(pid, "/task/" + task + "/children"))) {
      auto found = Numbers(*text);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

// (process, its parent when found) below `pid`, parents first.
std::vector<std::pair<pid_t, pid_t>> Below(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::set<pid_t> seen{pid};
  std::vector<pid_t> parents{pid};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (pid_t c : ChildrenOf(parents[i])) {
      if (!seen.insert(c).second) continue;
      auto st = ReadStat(c);
      if (!st || Dead(*st)) continue;
      out.emplace_back(c, parents[i]);
      parents.push_back(c);
    }
  }
  return out;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Signals, round after round, what `find` names and `still` confirms once a
// pidfd holds the process, until a round finds nobody it has not signalled.
// A process signalled before keeps its pidfd, so its id cannot be taken by
// another while it is held here.
void KillRounds(const std::function<std::vector<pid_t>()>& find,
                const std::function<bool(pid_t)>& still) {
  std::map<pid_t, Fd> signalled;
  for (int round = 0; round < kRounds; ++round) {
    bool fresh = false;
    for (pid_t pid : find()) {
      if (auto it = signalled.find(pid); it != signalled.end()) {
        if (!Exited(it->second.get())) continue;  // the same process, dying
        signalled.erase(it);
      }
      const int pidfd = PidfdOpen(pid);
      if (pidfd < 0) continue;
      Fd held(pidfd);
      if (!still(pid)) continue;
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      signalled.emplace(pid, std::move(held));
      fresh = true;
    }
    if (!fresh) return;
  }
}

}  // namespace

std::vector<pid_t> LiveDescendants(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& [process, parent] : Below(pid)) out.push_back(process);
  return out;
}

void KillDescendants(pid_t pid) {
  std::map<pid_t, pid_t> parents;
  KillRounds(
      [&] {
        // Children before their parents: a parent killed first would hand
        // them to `pid` before they are signalled.
        auto below = Below(pid);
        parents.clear();
        std::vector<pid_t> out;
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
          parents[it->first] = it->second;
          out.push_back(it->first);
        }
        return out;
      },
      [&](pid_t process) {
        auto st = ReadStat(process);
        return st && !Dead(*st) && st->parent == parents[process];
      });
}

ino_t PipeInode(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  return st.st_ino;
}

void KillPipeHolders(std::span<const ino_t> inodes) {
  std::set<std::string> targets;
  for (ino_t ino : inodes)
    if (ino != 0) targets.insert("pipe:[" + std::to_string(ino) + "]");
  if (targets.empty()) return;
  const pid_t self = ::getpid();
  auto holds = [&](pid_t pid) {
    const std::string fdDir = ProcPath(pid, "/fd");
    for (const std::string& fd : Entries(fdDir)) {
      char link[64];
      const ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), link, sizeof link);
      if (n > 0 && targets.contains(std::string(link, static_cast<std::size_t>(n)))) return true;
    }
    return false;
  };
  KillRounds(
      [&] {
        std::vector<pid_t> out;
        for (const std::string& name : Entries("/proc")) {
          pid_t pid = 0;
          auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
          if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
          if (holds(pid)) out.push_back(pid);
        }
        return out;
      },
      holds);
}

}  // namespace platform
