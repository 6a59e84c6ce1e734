#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "companion/cspwormhole/words.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_console_access.h"
#include "testkit/fake_product_console.h"

namespace productconsole {
namespace {

constexpr std::string_view kHelp =
    "I shows lifecycle status; V shows Companion ID and short access password; M shows strong "
    "private details; L toggles direct LAN; P parks or resumes new Companion connections; Q ends "
    "the session.\n";
constexpr std::string_view kStatusBeforeFirst =
    "Companion lifecycle: C — keep ready; authenticated connections: 0; admission: ready for new "
    "connections.\nThe last-connection rule is not armed until the first authenticated "
    "connection.\n";
constexpr std::string_view kParked =
    "Companion is parked. Press P locally to resume remote access.\n";
constexpr std::string_view kNotReady =
    "Wormhole ist nicht bereit. M zeigt die manuellen Verbindungsdaten.\n";
// 2026-03-01 13:05:00 UTC.
constexpr std::int64_t kExpiryNanos = 1772370300LL * 1000000000LL;

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

class ProductConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    auto run = base::WithCancel(base::Context::Background());
    ctx_ = run.ctx;
    cancel_ = run.cancel;
    lifecycle_ = commandbase::newConnectionLifecycle("wait").value();
    console_ = productConsole::New({ctx_, cancel_, writer_, lifecycle_, lan_, nullptr, false});
    ASSERT_FALSE(console_->start(readFd_));
  }
  void TearDown() override {
    console_->Close();
    if (writeFd_ >= 0) ::close(writeFd_);
    ::close(readFd_);
  }

  void Type(std::string_view text) {
    ASSERT_EQ(::write(writeFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    ::close(writeFd_);
    writeFd_ = -1;
  }
  // Types `line` and waits for the reader to have acted on it: the status
  // key after it answers with one known write.
  void TypeAndSettle(std::string_view line) {
    int before = writer_->Count(std::string(kStatusBeforeFirst));
    Type(line);
    Type("i\n");
    writer_->AwaitCount(std::string(kStatusBeforeFirst), before + 1);
  }
  std::string File(const std::string& name, std::string_view content) {
    std::string path = dir_ / name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }
  std::shared_ptr<testkit::FakeRelayAccess> Access() {
    auto access = std::make_shared<testkit::FakeRelayAccess>();
    access->expiry = cspwormhole::Time::FromUnixNanos(kExpiryNanos);
    return access;
  }

  platform::ScratchDir dir_;
  int readFd_ = -1, writeFd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  std::shared_ptr<testkit::FakeConsoleWriter> writer_ =
      std::make_shared<testkit::FakeConsoleWriter>();
  std::shared_ptr<testkit::FakeLANControl> lan_ = std::make_shared<testkit::FakeLANControl>();
  std::shared_ptr<productConsole> console_;
};

TEST_F(ProductConsoleTest, KeyTable) {
  struct Case {
    std::string line;
    std::string want;  // one write the key causes
  };
  const Case cases[] = {
      {"i\n", std::string(kStatusBeforeFirst)},
      {"  I \n", "Direct LAN: off; no extra LAN port is open.\n"},
      {" V \n", std::string(kNotReady)},
      {"m\n", "Companion access is not ready yet. Press L to enable direct LAN.\n"},
      {"vv\n", std::string(kHelp)},
      {"l\n", "Direct LAN: enabled but listener unavailable.\n"},
  };
  for (const Case& c : cases) {
    Type(c.line);
    if (c.line == "l\n") Type("i\n");  // the fake prints nothing of its own
    writer_->Await(c.want);
  }
  EXPECT_EQ(lan_->toggled.load(), 1);
  EXPECT_FALSE(console_->takeResumed());
  TypeAndSettle("p\n");
  EXPECT_TRUE(console_->takeResumed());
  EXPECT_FALSE(ctx_.Done());
}

TEST_F(ProductConsoleTest, PTwiceLeavesOneSignal) {
  TypeAndSettle("p\nP\n");
  EXPECT_TRUE(console_->takeResumed());
  EXPECT_FALSE(console_->takeResumed());
}

TEST_F(ProductConsoleTest, EndOfInputCancelsTheRunWithoutQuit) {
  EndInput();
  ASSERT_FALSE(console_->waitReader(base::Context::Background()));
  EXPECT_TRUE(ctx_.Done());
  EXPECT_FALSE(console_->quit());
}

TEST_F(ProductConsoleTest, QEndsTheRunAndTheReader) {
  Type("q\n");
  ASSERT_FALSE(console_->waitReader(base::Context::Background()));
  EXPECT_TRUE(ctx_.Done());
  EXPECT_TRUE(console_->quit());
  console_->Close();
}

TEST_F(ProductConsoleTest, TheRunsEndFinishesTheReaderWithoutAKey) {
  cancel_();
  ASSERT_FALSE(console_->waitReader(base::Context::Background()));
  EXPECT_FALSE(console_->quit());
}

TEST_F(ProductConsoleTest, ParkedLines) {
  ASSERT_TRUE(lifecycle_->park());
  lan_->status_.enabled = true;
  Type("v\n");
  writer_->Await(std::string(kParked));
  Type("m\n");
  Type("l\n");
  writer_->Await("Direct LAN could not be changed.\n");
  EXPECT_EQ(lan_->toggled.load(), 0);
  int parked = 0;
  for (const auto& t : writer_->Text()) parked += t == kParked;
  EXPECT_EQ(parked, 2);
}

TEST_F(ProductConsoleTest, StrongPasswordMustBe48Bytes) {
  ScopedTZ tz("Europe/Berlin");
  for (std::size_t size : {47u, 49u}) {
    auto access = Access();
    access->strongPasswordFile = File("strong-" + std::to_string(size), std::string(size, 'k'));
    console_->setAccess(access);
    console_->showManualAccess();
    EXPECT_EQ(writer_->Text().back(), "Relay access is unavailable.\n") << size;
  }
  auto access = Access();
  std::string password(48, 'k');
  access->strongPasswordFile = File("strong-48", password);
  console_->setAccess(access);
  console_->showManualAccess();
  EXPECT_EQ(writer_->Text().back(), "Companion ID: 123456789\nTemporary password: " + password +
                                        "\nRelay: relay.test:443\nExpires: 2026-03-01 14:05 CET\n");
  access->current = false;
  console_->showManualAccess();
  EXPECT_EQ(writer_->Text().back(), "Relay access is no longer available.\n");
}

TEST_F(ProductConsoleTest, ShortAccessDetails) {
  ScopedTZ tz("Europe/Berlin");
  auto access = Access();
  std::string password = cspwormhole::NewMobileStylePassword().value();
  access->shortPasswordFile = File("short", password);
  access->view.status = "Wormhole-Einladung bereit";
  access->view.code = "7-abacus-zebra";
  access->view.expiry = cspwormhole::Time::FromUnixNanos(kExpiryNanos);
  console_->setAccess(access);
  console_->showAccess();
  auto text = writer_->Text();
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], "Companion-ID: 123456789\nTemporäres Kennwort: " + password +
                         "\nRelay: relay.test:443\nGültig bis: 2026-03-01 14:05 CET\n");
  EXPECT_EQ(text[1], "LAN-Einladung\n");
  EXPECT_EQ(text[2], "Wormhole-Einladung bereit\n");
  EXPECT_EQ(text.back(),
            "Wormhole-Code: 7-abacus-zebra\nGültig bis: 2026-03-01 14:05 CET\nM zeigt die "
            "manuellen Verbindungsdaten.\n");
  EXPECT_EQ(console_->directInvitation().first, "7-abacus-zebra");
}

TEST_F(ProductConsoleTest, PromptsSeeOnlyLinesTypedWhileTheyWait) {
  // A stray line with no prompt waiting gets the help line, nothing more.
  Type("stray\n");
  writer_->Await(std::string(kHelp));
  std::promise<void> firstWaiting;
  auto first = std::async(std::launch::async, [&] {
    std::string got;
    base::Error err = console_->withPromptContext(ctx_, [&](productLineReader* reader) {
      firstWaiting.set_value();
      got = reader->ReadString('\n').text;
      return base::Error();
    });
    EXPECT_FALSE(err);
    return got;
  });
  firstWaiting.get_future().wait();
  Type("first\n");
  EXPECT_EQ(first.get(), "first\n");

  std::promise<void> waiting;
  auto second = std::async(std::launch::async, [&] {
    std::string got;
    console_->withPromptContext(ctx_, [&](productLineReader* reader) {
      waiting.set_value();
      got = reader->ReadString('\n').text;
      return base::Error();
    });
    return got;
  });
  waiting.get_future().wait();
  Type("second\n");
  EXPECT_EQ(second.get(), "second\n");
}

TEST_F(ProductConsoleTest, QueuedLinesFromAnEarlierPromptAreDropped) {
  std::promise<void> waiting;
  auto first = std::async(std::launch::async, [&] {
    return console_->withPromptContext(ctx_, [&](productLineReader* reader) {
      waiting.set_value();
      reader->ReadString('\n');
      return base::Error();
    });
  });
  waiting.get_future().wait();
  // The first prompt takes one line; the second may be queued for it.
  Type("one\ntwo\n");
  EXPECT_FALSE(first.get());
  TypeAndSettle("");
  std::promise<void> secondWaiting;
  auto second = std::async(std::launch::async, [&] {
    std::string got;
    console_->withPromptContext(ctx_, [&](productLineReader* reader) {
      secondWaiting.set_value();
      got = reader->ReadString('\n').text;
      return base::Error();
    });
    return got;
  });
  secondWaiting.get_future().wait();
  Type("fresh\n");
  EXPECT_EQ(second.get(), "fresh\n");
}

TEST_F(ProductConsoleTest, KeysWorkAgainAfterAPromptLeftItsAnswersUnread) {
  ASSERT_FALSE(console_->withPromptContext(ctx_, [&](productLineReader*) {
    // The answers fill up (a key typed after them shows the reader got
    // there), one more line is taken from the input while the prompt still
    // waits, then the prompt gives up without reading any.
    Type("a\nb\nc\nd\nm\n");
    writer_->Await("Companion access is not ready yet. Press L to enable direct LAN.\n");
    Type("e\n");
    for (int unread = 1; unread > 0;) {
      EXPECT_EQ(::ioctl(readFd_, FIONREAD, &unread), 0);
      std::this_thread::yield();
    }
    return base::Error();
  }));
  Type("i\n");
  writer_->Await(std::string(kStatusBeforeFirst));
  Type("q\n");
  ASSERT_FALSE(console_->waitReader(base::Context::Background()));
  EXPECT_TRUE(console_->quit());
}

TEST_F(ProductConsoleTest, ReadStringOutsideAPrompt) {
  EXPECT_TRUE(testkit::IsError(console_->ReadString('\n').err, ErrPromptUnavailable));
  EXPECT_EQ(base::Error(ErrPromptUnavailable).Message(), "local product prompt unavailable");
  std::string gotErr;
  console_->withPromptContext(ctx_, [&](productLineReader* reader) {
    gotErr = reader->ReadString(';').err.Message();
    return base::Error();
  });
  EXPECT_EQ(gotErr, "local product prompt unavailable");
}

TEST_F(ProductConsoleTest, CoreTextReachesTheTerminalWithoutControls) {
  // The fake core, a real process, writes a console frame full of terminal
  // controls when asked for the key Y.
  std::string core = dir_ / "qs_core.py";
  {
    int fd = ::open(core.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    std::string config = "mode=answer\n";
    ASSERT_EQ(::write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    ::close(fd);
  }
  std::string session =
      File("session.json", "{\"session_id\":\"sess-1\",\"local_control_token\":\"" +
                               base::EncodeBase64url(base::Bytes(32, 0x5a)) + "\"}");
  auto dispatcher = e2ee::startProcessDispatcher(QS_FAKE_CORE_PROGRAM, core, session).value();
  dispatcher->SetLocalOutput(console_->output());
  auto answered = dispatcher->LocalControl(base::Context::Background(), "Y");
  ASSERT_TRUE(answered) << answered.error();
  // The core's reader hands on a console frame before the answer after it.
  std::string all;
  for (const auto& text : writer_->Text()) all += text;
  EXPECT_EQ(all, "abcde\nf\ng\n");
  for (const auto& text : writer_->Text()) {
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f && b != 0x9b)) << int(b);
    }
  }
  EXPECT_FALSE(dispatcher->Close());
}

TEST(ProductConsoleGraphicalTest, PromptsGetNoReaderAndThereIsNoReader) {
  auto run = base::WithCancel(base::Context::Background());
  auto writer = std::make_shared<testkit::FakeConsoleWriter>();
  auto console =
      productConsole::New({run.ctx, run.cancel, writer, nullptr, nullptr, nullptr, true});
  EXPECT_TRUE(console->start(0));
  bool called = false;
  console->withPromptContext(run.ctx, [&](productLineReader* reader) {
    called = true;
    EXPECT_EQ(reader, nullptr);
    return base::Error();
  });
  EXPECT_TRUE(called);
}

TEST(ProductConsoleWriterTest, PassesEachWriteWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    productConsoleWriter writer(fds[1]);
    writer.WriteText("Companion lifecycle: C — keep ready\n");
    writer.WriteText("");
    writer.WriteText("Direct LAN: off; no extra LAN port is open.\n");
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(got,
            "Companion lifecycle: C — keep ready\nDirect LAN: off; no extra LAN port is open.\n");
}

TEST(ProductConsoleTimeTest, LocalZone) {
  ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(formatConsoleTime(cspwormhole::Time::FromUnixNanos(kExpiryNanos)),
            "2026-03-01 14:05 CET");
  EXPECT_EQ(formatConsoleTime(cspwormhole::Time()), "");
}

}  // namespace
}  // namespace productconsole
