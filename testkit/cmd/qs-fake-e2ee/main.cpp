// qs-fake-e2ee: the packaged link-target program for tests, put into a
// package as "bin/qs-e2ee". Started with "target" and the companion's
// arguments, it checks the three files the companion prepared, writes scripted
// status lines on standard output and then exits or waits to be killed. Its
// behaviour comes from the file named by the environment variable
// QS_FAKE_E2EE_BEHAVIOUR, else from "qs-e2ee.behaviour" in the directory that
// holds the session's run directory, of "name=value" lines, in order:
//   record=PATH   writes its arguments (one a line, argv[0] left out), then
//                 "files ok" or "files bad: WHY", then "session=" and the
//                 session file's bytes
//   line=TEXT     writes TEXT and a line feed (repeatable; kept in order with
//                 flood and longline)
//   flood=N       writes N line feeds
//   longline=N    writes N bytes of "x" and a line feed
//   pidfile=PATH  writes its process id to PATH (written aside and renamed)
//   exit=N        the exit status after writing (default 0)
//   wait=true     after writing, waits until killed
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool writeAll(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An owner-only regular file of `size` bytes (any size when size < 0).
std::string checkFile(const std::string& path, long size) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return "missing " + path;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) return "mode of " + path;
  if (size >= 0 && st.st_size != size) return "size of " + path;
  if (st.st_size > 65536) return "size of " + path;
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string sessionFile = argAfter(args, "--session-file");
  const char* env = std::getenv("QS_FAKE_E2EE_BEHAVIOUR");
  const std::string behaviour =
      env != nullptr ? env : dirOf(dirOf(sessionFile)) + "/qs-e2ee.behaviour";
  std::ifstream in(behaviour);
  std::string entry;
  int status = 0;
  bool wait = false;
  while (std::getline(in, entry)) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (name == "record") {
      std::string why = checkFile(sessionFile, -1);
      if (why.empty()) why = checkFile(argAfter(args, "--password-file"), 48);
      const std::string lanFile = argAfter(args, "--lan-auth-file");
      // The LAN key file exists in every mode, beside the password file.
      const std::string lanPath =
          lanFile.empty() ? dirOf(sessionFile) + "/lan-authentication" : lanFile;
      if (why.empty()) why = checkFile(lanPath, 64);
      {
        // Written aside and renamed, so a reader sees all of it or nothing.
        std::ofstream out(value + ".tmp", std::ios::binary);
        for (const auto& a : args) out << a << "\n";
        out << (why.empty() ? "files ok" : "files bad: " + why) << "\n";
        out << "session=" << readFile(sessionFile);
      }
      std::rename((value + ".tmp").c_str(), value.c_str());
    } else if (name == "pidfile") {
      {
        std::ofstream out(value + ".tmp");
        out << ::getpid() << "\n";
      }
      std::rename((value + ".tmp").c_str(), value.c_str());
    } else if (name == "line") {
      if (!writeAll(value + "\n")) return 3;
    } else if (name == "flood") {
      if (!writeAll(std::string(std::stoul(value), '\n'))) return 3;
    } else if (name == "longline") {
      if (!writeAll(std::string(std::stoul(value), 'x') + "\n")) return 3;
    } else if (name == "exit") {
      status = std::stoi(value);
    } else if (name == "wait") {
      wait = value == "true";
    }
  }
  if (wait) {
    for (;;) ::pause();
  }
  return status;
}
