// qs-fake-consent-dialog: the packaged dialog renderer for tests, put into a
// package as "bin/qs-consent-dialog" (testkit/fake_consent_dialog.h). Like the
// real one it takes no arguments, reads one JSON request from stdin to its
// end and writes one answer to stdout. Its behaviour comes from the file
// beside it, "qs-consent-dialog.behaviour" (or the file named by the
// environment variable QS_FAKE_CONSENT_DIALOG_BEHAVIOUR), of "name=value"
// lines:
//   record=PATH       where to write the request bytes it read
//   announce=PATH     a Unix socket to send "PID CHILD\n" once it has started
//                     (CHILD 0 without a child), before it answers or hangs
//   allow=true|false  the answer's "allow"
//   agent=, media=    the answer's "policy" (left out without media)
//   receipt=true      the answer's "connection_receipt"
//   choice=TEXT       the answer's "action_choice"
//   shape=plain | wrong_id | duplicate_member | depth9 | oversize
//                     the answer as given; with another request id; with
//                     "allow" twice; with a member nested nine deep; padded
//                     with spaces to 2 MiB + 1 bytes
//   pad=N             the answer padded with spaces to N bytes
//   exit=N            the exit status after answering (default 0)
//   stdin=ignore      never reads the request: answers (without its id) and
//                     exits with standard input still unread
//   hang=self | child | leave
//                     self: never answers; child: also starts a child that
//                     waits forever in the same process group; leave: answers
//                     and exits, leaving such a child that holds stdout open
//   args=PATH         appends "args" and each argument it was started with, one
//                     line, before anything else (every mode)
//   log=PATH          appends "begin ID" once the request is read and "end ID"
//                     just before exiting (ID the request's id)
//   hold=FIFO         after announcing, waits for one byte from the FIFO
//                     before it answers
// A hanging process ends itself by SIGALRM after 120 s, so a test whose kill
// never came fails instead of waiting.
//
// With exactly the one argument "--startup-progress" it is the start-up
// progress renderer instead: it announces itself ("PID 0"), then reads state
// frames line by line until the end of its input, and for each line
//   progress_log=PATH   appends the line (with its line feed) to PATH
//   announce=PATH       sends the line itself, so a test can wait for it
// Its answers and misbehaviour:
//   progress_stop=N     on the first visible frame writes N stop frames for
//                       that frame's attempt
//   progress=exit       exits at once after announcing, reading nothing
//   progress=invalid    on the first frame writes a stop frame with an extra
//                       member
//   progress=two_values on the first visible frame writes a stop frame
//                       followed by a second JSON value on the same line
//   progress=ignore_eof keeps running (stdout open) after its input ended
// With exactly the one argument "--customer-window" it is the customer window
// renderer: it announces itself ("PID 0"), then writes every line it reads
// back as "echo:" and the line, until the end of its input; window_exit=N
// sets its exit status (default 0), window=hang makes it wait to be killed
// instead of reading. With window_check=true it is the product window's
// renderer instead: it checks every line it reads as a state frame with the
// window grammar (companionwindow::ReadState), appends "state LINE" or
// "bad ERROR" to window_log=PATH, and announces the same on the announce
// socket whenever it differs from the last one sent (the footer, which counts
// seconds, left aside; sent without waiting, and offered again with the next
// frame when the test was not listening). Its action frames, each one line as given:
//   window_start=JSON      sent at once
//   window_on1..window_on9=TEXT|JSON
//                          each sent once, after the first state whose status
//                          or output contains TEXT
//   window_control=FIFO    every line read from the FIFO is sent
// and its misbehaviour:
//   window=exit            exits at once (status window_exit)
//   window=ignore_eof      keeps running after its input ended
//   window=invalid         sends a frame with an unknown member at once
//   window=long            sends a 65537-byte line at once
//   window=stall           stops reading with a state under way that its
//                          input cannot take whole (the input pipe shrunk to
//                          one page; states must be larger), then sends
//                          {"kind":"stop"} and waits to be killed
// Any other argument list announces "bad arguments" and exits with status 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"

namespace {

std::map<std::string, std::string> behaviour;

std::string Get(const std::string& name) {
  auto it = behaviour.find(name);
  return it == behaviour.end() ? std::string() : it->second;
}

void LoadBehaviour() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string path(self, std::size_t(n));
  path = path.substr(0, path.rfind('/') + 1) + "qs-consent-dialog.behaviour";
  // The copy in the shared test runtime package has no file beside it; its
  // tests name one in the environment.
  if (const char* named = std::getenv("QS_FAKE_CONSENT_DIALOG_BEHAVIOUR")) path = named;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) behaviour[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void Announce(pid_t child) {
  const std::string path = Get("announce");
  if (path.empty()) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = std::to_string(::getpid()) + " " + std::to_string(child) + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void WaitForever() {
  ::alarm(120);
  for (;;) ::pause();
}

std::string RequestID(const std::string& request) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObjectWithin(request, request.size() + 1, request.size() + 1, members))
    return {};
  const std::string& raw = members["request_id"].Text;
  return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string();
}

std::string Answer(const std::string& requestID) {
  const std::string shape = Get("shape");
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("request_id");
  w.String(shape == "wrong_id" ? std::string(32, '0') : requestID);
  w.Key("allow");
  w.Bool(Get("allow") == "true");
  if (shape == "duplicate_member") {
    w.Key("allow");
    w.Bool(Get("allow") == "true");
  }
  if (!Get("media").empty()) {
    w.Key("policy");
    w.BeginObject();
    w.Key("agent");
    w.Bool(Get("agent") == "true");
    w.Key("media");
    w.String(Get("media"));
    w.EndObject();
  }
  if (Get("receipt") == "true") {
    w.Key("connection_receipt");
    w.Bool(true);
  }
  if (!Get("choice").empty()) {
    w.Key("action_choice");
    w.String(Get("choice"));
  }
  if (shape == "depth9") {
    // The member's value is at depth 1; eight arrays put the innermost
    // element at depth 9.
    w.Key("nested");
    for (int i = 0; i < 8; ++i) w.BeginArray();
    w.Int(1);
    for (int i = 0; i < 8; ++i) w.EndArray();
  }
  w.EndObject();
  if (shape == "oversize" && out.size() < 2097153) out.append(2097153 - out.size(), ' ');
  if (const std::string pad = Get("pad"); !pad.empty()) {
    const std::size_t n = std::stoul(pad);
    if (out.size() < n) out.append(n - out.size(), ' ');
  }
  return out;
}

}  // namespace

void WriteAll(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

void SendLine(const std::string& line) {
  const std::string path = Get("announce");
  if (path.empty()) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
  }
  if (fd >= 0) ::close(fd);
}

std::string StopFrame(const std::string& id) {
  return "{\"format\":\"telvora-local-startup-display-v1\",\"stop\":" + id + "}";
}

// The attempt number of a visible state frame, or empty.
std::string VisibleID(const std::string& line) {
  if (line.find("\"visible\":true") == std::string::npos) return {};
  const std::string key = "\"id\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto end = line.find_first_not_of("0123456789", at + key.size());
  return line.substr(at + key.size(), end - at - key.size());
}

int StartupProgress() {
  const std::string mode = Get("progress");
  Announce(0);
  if (mode == "exit") return 0;
  const std::string log = Get("progress_log");
  const std::string stops = Get("progress_stop");
  bool first = true, answered = false;
  for (std::string line; std::getline(std::cin, line);) {
    if (!log.empty()) std::ofstream(log, std::ios::binary | std::ios::app) << line << '\n';
    SendLine(line);
    if (first && mode == "invalid") {
      std::string frame = StopFrame("1");
      frame.insert(frame.size() - 1, ",\"extra\":1");
      WriteAll(frame + "\n");
    }
    first = false;
    const std::string id = VisibleID(line);
    if (answered || id.empty()) continue;
    answered = true;
    if (mode == "two_values") WriteAll(StopFrame(id) + "{}\n");
    if (!stops.empty()) {
      for (unsigned long i = 0, n = std::stoul(stops); i < n; ++i) WriteAll(StopFrame(id) + "\n");
    }
  }
  if (mode == "ignore_eof") WaitForever();
  return 0;
}

// Sends `line` on the announce socket without waiting; dropped when nobody
// listens or the backlog is full.
bool TrySendLine(const std::string& line) {
  const std::string path = Get("announce");
  if (path.empty()) return true;
  bool sent = false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string text = line + "\n";
    sent = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  if (fd >= 0) ::close(fd);
  return sent;
}

std::mutex sendMu;
void SendAction(const std::string& line) {
  std::lock_guard lock(sendMu);
  WriteAll(line + "\n");
}

// Waits until standard input has bytes to read.
void AwaitInput() {
  pollfd p{0, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The input pipe shrunk to one page (emptied first: a pipe holding more
// refuses to shrink), then read up to the end of a state; the next state
// starting to arrive cannot fit whole, so its writer stays in that write for
// as long as nothing is read.
[[noreturn]] void StallWithAStateUnderWay() {
  (void)::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  for (;;) {
    while (::read(0, buf, sizeof buf) > 0) {
    }
    if (::fcntl(0, F_SETPIPE_SZ, 4096) >= 0 || errno != EBUSY) break;
  }
  for (bool lineEnded = false; !lineEnded;) {
    AwaitInput();
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) continue;
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    // Bytes after the line feed: the next state is already under way.
    if (lf && lf + 1 < buf + n) break;
    lineEnded = lf != nullptr;
  }
  AwaitInput();
  SendAction(R"({"kind":"stop"})");
  WaitForever();
}

int CheckedCustomerWindow() {
  const std::string mode = Get("window");
  if (mode == "stall") StallWithAStateUnderWay();
  const std::string code = Get("window_exit");
  const int status = code.empty() ? 0 : std::stoi(code);
  if (mode == "exit") return status;
  if (mode == "invalid") SendAction(R"({"kind":"stop","extra":1})");
  if (mode == "long") SendAction("{\"kind\":\"stop\"}" + std::string(65537 - 15 - 1, ' '));
  if (const std::string start = Get("window_start"); !start.empty()) SendAction(start);
  if (const std::string fifo = Get("window_control"); !fifo.empty()) {
    std::thread([fifo] {
      std::ifstream in(fifo, std::ios::binary);
      for (std::string line; std::getline(in, line);) SendAction(line);
    }).detach();
  }
  std::vector<std::pair<std::string, std::string>> triggers;
  for (int i = 1; i <= 9; ++i) {
    const std::string rule = Get("window_on" + std::to_string(i));
    const std::size_t bar = rule.find('|');
    if (bar != std::string::npos) triggers.emplace_back(rule.substr(0, bar), rule.substr(bar + 1));
  }
  const std::string logPath = Get("window_log");
  std::string last;
  for (std::string line; std::getline(std::cin, line);) {
    const std::string framed = line + "\n";
    base::MemoryReader source(base::AsBytes(framed));
    cspcarrier::BufferedReader in(source, 65536);
    auto state = companionwindow::ReadState(&in);
    std::string entry = state ? "state " + line : "bad " + std::string(state.error().Message());
    if (!logPath.empty()) std::ofstream(logPath, std::ios::binary | std::ios::app) << entry << "\n";
    std::string shown = entry;
    if (state) {
      companionwindow::State quiet = *state;
      quiet.Footer.clear();
      shown = "state " + companionwindow::EncodeState(quiet);
    }
    // A state the test missed is offered again with the next frame.
    if (shown != last && TrySendLine(shown)) last = shown;
    if (!state) continue;
    for (auto& [text, action] : triggers) {
      if (action.empty()) continue;
      if (state->Status.find(text) != std::string::npos ||
          state->Output.find(text) != std::string::npos) {
        SendAction(action);
        action.clear();
      }
    }
  }
  if (mode == "ignore_eof") WaitForever();
  return status;
}

int CustomerWindow() {
  Announce(0);
  if (Get("window") == "hang") WaitForever();
  if (Get("window_check") == "true") return CheckedCustomerWindow();
  for (std::string line; std::getline(std::cin, line);) WriteAll("echo:" + line + "\n");
  const std::string code = Get("window_exit");
  return code.empty() ? 0 : std::stoi(code);
}

void Log(const std::string& line) {
  if (const std::string log = Get("log"); !log.empty())
    std::ofstream(log, std::ios::binary | std::ios::app) << line << "\n";
}

void Hold() {
  const std::string fifo = Get("hold");
  if (fifo.empty()) return;
  std::ifstream in(fifo, std::ios::binary);
  (void)in.get();
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  LoadBehaviour();
  if (const std::string args = Get("args"); !args.empty()) {
    std::string line = "args";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    std::ofstream(args, std::ios::binary | std::ios::app) << line << '\n';
  }
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--startup-progress") == 0) return StartupProgress();
    if (argc == 2 && std::strcmp(argv[1], "--customer-window") == 0) return CustomerWindow();
    SendLine("bad arguments");
    return 2;
  }
  std::string request;
  if (Get("stdin") != "ignore") request.assign(std::istreambuf_iterator<char>(std::cin), {});
  if (const std::string record = Get("record"); !record.empty()) {
    std::ofstream(record, std::ios::binary) << request;
  }
  const std::string hang = Get("hang");
  pid_t child = 0;
  if (hang == "child" || hang == "leave") {
    child = ::fork();
    if (child == 0) WaitForever();
  }
  const std::string id = RequestID(request);
  Log("begin " + id);
  Announce(child > 0 ? child : 0);
  if (hang == "self" || hang == "child") WaitForever();
  Hold();
  const std::string answer = Answer(id);
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t n = ::write(1, answer.data() + done, answer.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  Log("end " + id);
  const std::string code = Get("exit");
  return code.empty() ? 0 : std::stoi(code);
}
