#include "companion/internal/platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"

#include "testkit/process_gone.h"

namespace platform {
namespace {

std::string ReadAll(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::unique_ptr<Child> MustStart(const ChildSpec& spec) {
  auto child = StartChild(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().Message());
  return child ? std::move(*child) : nullptr;
}

// Waits for a process that is not our child to end, through a process
// descriptor (readable once it has exited).
TEST(ChildProcess, GetsExactlyItsArgvEnvironmentDirectoryAndStreams) {
  ScratchDir dir;
  ChildSpec spec;
  // The shell reports what execve gave it: its own environment block, its
  // descriptors and its directory. The descriptors are listed by a simple
  // command: in a pipeline the shell itself would hold the pipe's ends while
  // its first command looks.
  spec.argv = {"/bin/sh", "-c",
               "printf '%s|' \"$0\" \"$1\"; echo; tr '\\0' '\\n' < /proc/$$/environ; "
               "ls /proc/$$/fd; pwd; "
               "read line; echo \"got $line\"",
               "zero", "one two"};
  spec.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.workingDirectory = dir.path();
  spec.in = spec.out = ChildStream::kPipe;
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_FALSE(child->stderrPipe().valid());
  ASSERT_EQ(::write(child->stdinPipe().get(), "hello\n", 6), 6);
  child->stdinPipe().Close();
  const std::string out = ReadAll(child->stdoutPipe());
  auto exit = child->Reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(exit->AsError());
  EXPECT_EQ(out, "zero|one two|\nPATH=/usr/bin:/bin\nLANG=C.UTF-8\n0\n1\n2\n" + dir.path() +
                     "\ngot hello\n");
}

TEST(ChildProcess, ReportsStartFailuresSynchronously) {
  struct Case {
    std::string program, directory, operation;
    int code;
  };
  const Case cases[] = {
      {"/nonexistent/program", "", "execve", ENOENT},
      {"/bin/true", "/nonexistent/dir", "chdir", ENOENT},
      {"/usr", "", "execve", EACCES},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {c.program};
    spec.workingDirectory = c.directory;
    auto child = StartChild(spec);
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(ErrnoOf(child.error()), c.code) << c.program;
    EXPECT_NE(child.error().Message().find(c.operation + ":"), std::string::npos)
        << child.error().Message();
  }
  EXPECT_TRUE(base::Is(StartChild(ChildSpec{}).error(), ErrChildProgramRequired));
}

// Copies the file at `from` to `to` with `mode`.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid()) << from;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  ASSERT_TRUE(out.valid()) << to;
  char buf[65536];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) {
    ASSERT_EQ(::write(out.get(), buf, std::size_t(n)), n);
  }
}

TEST(ChildProcess, AnOpenProgramRunsEvenWhenItsPathWasReplaced) {
  ScratchDir dir;
  const std::string program = dir.path() + "/program";
  CopyFile("/bin/echo", program, 0755);
  Fd opened(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  // Another program takes the path after the open.
  CopyFile("/bin/false", dir.path() + "/other", 0755);
  ASSERT_EQ(::rename((dir.path() + "/other").c_str(), program.c_str()), 0);

  ChildSpec spec;
  spec.argv = {program, "the", "opened", "file"};
  spec.programFd = opened.get();
  spec.out = ChildStream::kPipe;
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ReadAll(child->stdoutPipe()), "the opened file\n");
  auto exit = child->Reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->AsError());

  // A descriptor that is no program fails the start itself.
  Fd notProgram(::open((dir.path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  spec.programFd = notProgram.get();
  spec.out = ChildStream::kDevNull;
  auto failed = StartChild(spec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrnoOf(failed.error()), EACCES);
  EXPECT_NE(failed.error().Message().find("fexecve:"), std::string::npos)
      << failed.error().Message();
}

// A passed file is the child's descriptor 3: a script read through /dev/fd/3
// is the file that was opened, even after its path was replaced, also beside
// an open program whose own descriptor the passed one must not take over.
TEST(ChildProcess, APassedFileIsDescriptorThreeWhateverItsPathHoldsNow) {
  ScratchDir dir;
  const std::string script = dir.path() + "/script";
  {
    Fd f(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::write(f.get(), "echo verified\n", 14), 14);
  }
  Fd opened(::open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  {
    Fd other(
        ::open((dir.path() + "/other").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(other.get(), "echo replaced\n", 14), 14);
  }
  ASSERT_EQ(::rename((dir.path() + "/other").c_str(), script.c_str()), 0);
  Fd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell.valid());
  for (const bool openProgram : {false, true}) {
    SCOPED_TRACE(openProgram);
    ChildSpec spec;
    spec.argv = {"/bin/sh", "/dev/fd/3"};
    if (openProgram) spec.programFd = shell.get();
    spec.passFd = opened.get();
    spec.out = ChildStream::kPipe;
    auto child = MustStart(spec);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(child->stdoutPipe()), "verified\n");
    auto exit = child->Reap();
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->AsError());
  }
}

TEST(ChildProcess, GivenDescriptorsBecomeTheChildsStreams) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "read line; echo \"got $line\""};
  spec.in = spec.out = ChildStream::kGiven;
  spec.inFd = inRead.get();
  spec.outFd = outWrite.get();
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  // The owner keeps its own descriptors; the child has copies.
  EXPECT_FALSE(child->stdinPipe().valid());
  EXPECT_FALSE(child->stdoutPipe().valid());
  inRead.Close();
  outWrite.Close();
  ASSERT_EQ(::write(inWrite.get(), "frame\n", 6), 6);
  EXPECT_EQ(ReadAll(outRead), "got frame\n");
  auto exit = child->Reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->AsError());

  spec.inFd = -1;
  auto failed = StartChild(spec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrnoOf(failed.error()), EBADF);
}

TEST(ChildProcess, ExitIsObservedWithoutReapingSoTheGroupCanStillBeKilled) {
  ChildSpec spec;
  // The leader leaves a member of its group behind and exits.
  spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; exit 3"};
  spec.out = ChildStream::kPipe;
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  std::string line;
  char c;
  while (::read(child->stdoutPipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t member = std::stoi(line);
  auto exit = child->WaitExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->AsError().Message(), "exit status 3");
  // Still a zombie: the id (and so the group id) is not free for reuse.
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_EQ(::getpgid(member), child->pid());
  child->KillGroup();
  testkit::AwaitProcessGone(member);
  auto reaped = child->Reap();
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(reaped->code, 3);
  EXPECT_EQ(::kill(child->pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, ReportsTheKillingSignal) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  auto exit = child->Reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(exit->AsError().Message(), "signal: TERM");
}

// The companion ignores some signals and handles others; a child starts
// with none ignored, none handled and none blocked, though its start blocks
// every signal until the child has reset them.
TEST(ChildProcess, StartsWithDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore{}, handle{}, oldUsr1{}, oldUsr2{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &oldUsr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &handle, &oldUsr2), 0);
  ChildSpec spec;
  spec.argv = {"/bin/cat", "/proc/self/status"};
  spec.out = ChildStream::kPipe;
  auto child = MustStart(spec);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_NE(child, nullptr);
  const std::string status = ReadAll(child->stdoutPipe());
  EXPECT_EQ(child->Reap()->code, 0);
  for (const char* line : {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n",
                           "SigCgt:\t0000000000000000\n"})
    EXPECT_NE(status.find(line), std::string::npos) << line << status;
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the starting thread; a child started from
  // a thread that has ended must still answer.
  std::unique_ptr<Child> child;
  std::thread([&] {
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "read line; echo \"$line\""};
    spec.in = spec.out = ChildStream::kPipe;
    child = MustStart(spec);
  }).join();
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(::write(child->stdinPipe().get(), "alive\n", 6), 6);
  EXPECT_EQ(ReadAll(child->stdoutPipe()), "alive\n");
  EXPECT_EQ(child->Reap()->code, 0);
}

TEST(ChildProcess, DestroyingTheHandleKillsTheGroup) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 1000"};
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  const pid_t pid = child->pid();
  child.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A grandchild that left the child's group and session (setsid) goes with
// the child: it is below the child, which is its subreaper.
TEST(ChildProcess, DestroyingTheHandleKillsWhatLeftTheGroupToo) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "setsid sh -c 'echo $$; exec sleep 1000' </dev/null 2>/dev/null & wait"};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.out = ChildStream::kPipe;
  auto child = MustStart(spec);
  ASSERT_NE(child, nullptr);
  std::string line;
  for (char c = 0; ::read(child->stdoutPipe().get(), &c, 1) == 1 && c != '\n';) line += c;
  const pid_t escaped = std::stoi(line);
  ASSERT_EQ(::getsid(escaped), escaped);
  child.reset();
  const bool killed = testkit::KilledOrGone(escaped);
  if (!killed) ::kill(escaped, SIGKILL);
  EXPECT_TRUE(killed);
}

}  // namespace
}  // namespace platform
