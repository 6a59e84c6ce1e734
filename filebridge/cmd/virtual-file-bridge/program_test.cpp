// The program as a real process (the bridge road and its exit statuses) and
// the watcher and its sessions in-process, each against the python3 fake
// file service and the python3 fake helper.
#include "filebridge/cmd/virtual-file-bridge/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/snapshot.h"
#include "re2/re2.h"
#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

extern char** environ;

namespace virtualfilebridge {
namespace {

namespace fs = std::filesystem;

struct Exit {
  int status = -1;
  std::string stderrText;
};

// Runs the built program with `args` and `env` added to this environment.
Exit RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& dir) {
  std::vector<std::string> all = {QS_VIRTUAL_FILE_BRIDGE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs(env);
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errPath = dir + "/program-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  Exit out;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errPath);
  out.stderrText.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

using Entry = testkit::OfferEntry;

// The entry's name under the offer "Tree", as the bridge's snapshot gives it.
std::string EntryName(const Entry& e) {
  std::string n = "Tree";
  if (e.path != ".") n += "\\" + e.path;
  std::replace(n.begin(), n.end(), '/', '\\');
  return n;
}

std::string OfferScenario(const std::vector<std::string>& offers, const std::string& source,
                          const std::vector<Entry>& entries,
                          const std::string& pasteMode = "finish") {
  std::string list, items;
  for (const std::string& o : offers) list += (list.empty() ? "" : ",") + o;
  for (const Entry& e : entries) items += (items.empty() ? "" : ",") + e.JSON();
  std::string out = R"({"offers":[)" + list + R"(],"items":{)";
  for (const char* id : {"t1", "t2"})
    out += std::string(id == std::string("t1") ? "" : ",") + "\"" + id + R"(":{"source":")" +
           source + R"(","paste":")" + pasteMode + R"(","entries":[)" + items + "]}";
  return out + "}}";
}

std::string Available(const char* id) {
  return fmt::format(
      R"({{"remoteAvailable":true,"remote":{{"id":"{}","name":"Tree","directory":true,"manifestSha256":"auto"}}}})",
      id);
}
constexpr const char* kWithdrawn = R"({"remoteAvailable":false,"remote":null})";

// A three-level tree of 20 files (one of 5 MiB, one empty, one hidden, one
// read-only) with its folders, written under dir/src/Tree.
struct Tree {
  std::vector<Entry> entries;
  std::string source;

  explicit Tree(const std::string& dir) : source(dir + "/src/Tree") {
    std::mt19937_64 rng(20260127);
    std::int64_t t = 1600000000;
    auto folder = [&](const std::string& path) {
      entries.push_back(
          {path, true, 0, t += 3607, static_cast<std::uint32_t>(rng() % 10000000) * 100});
      fs::create_directories(path == "." ? source : source + "/" + path);
    };
    folder(".");
    for (const char* f : {"l1a", "l1a/l2", "l1a/l2/l3", "l1b", "l1c"}) folder(f);
    const char* homes[] = {"", "l1a/", "l1a/l2/", "l1a/l2/l3/", "l1c/"};
    for (int i = 0; i < 20; ++i) {
      Entry e{std::string(homes[i % 5]) + fmt::format("file{:02}.bin", i), false, 0, t += 86413,
              static_cast<std::uint32_t>(rng() % 10000000) * 100};
      e.size = i == 0 ? 5u << 20 : i == 1 ? 0 : rng() % 200000;
      e.hidden = i == 2;
      e.readOnly = i == 3;
      std::string bytes(e.size, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      std::ofstream(source + "/" + e.path, std::ios::binary) << bytes;
      entries.push_back(e);
    }
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Bridged {
  testkit::FileBridgeTempDir tmp;
  std::unique_ptr<testkit::FileServicePeer> service;
  std::string config, helper, dest, report, stageParent;
  std::optional<std::string> savedTmp =
      ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;

  explicit Bridged(const std::function<std::string(const std::string&)>& scenario) {
    dest = tmp.path() + "/dest";
    stageParent = tmp.path() + "/tmp";
    report = tmp.path() + "/report";
    fs::create_directories(dest);
    fs::create_directories(stageParent);
    service = std::make_unique<testkit::FileServicePeer>(scenario(tmp.path()));
    if (!service->Started()) return;
    config =
        testkit::WriteConnectionFile(service->Dir(), service->URL(), std::string(64, 't'), 0600);
    helper = testkit::WriteFakeHelper(tmp.path());
  }
  ~Bridged() {
    // The in-process cases point TMPDIR at this folder, which goes now.
    if (savedTmp) {
      ::setenv("TMPDIR", savedTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool Ready() const { return !config.empty(); }
  std::vector<std::string> Env(const std::string& script = "") const {
    return {"TMPDIR=" + stageParent, "QS_FAKE_HELPER_REPORT=" + report,
            "QS_FAKE_HELPER_DEST=" + dest, "QS_FAKE_HELPER_SCRIPT=" + script};
  }
  void SetEnv(const std::string& script) const {
    for (const std::string& kv : Env(script)) {
      const auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  std::shared_ptr<virtualfilepipe::APIClient> API() const {
    return *virtualfilepipe::OpenAPI(config);
  }
  base::ClassicObject Counts() const {
    auto got = API()->Call(base::Context::Background(), "local", "counts",
                           base::ClassicValue::Object({}), 0);
    return got && got->AsObject() ? *got->AsObject() : base::ClassicObject();
  }
  void Control(const std::string& member, base::ClassicValue value) const {
    base::ClassicObject args;
    args.Set(member, std::move(value));
    (void)API()->Call(base::Context::Background(), "local", "control",
                      base::ClassicValue::Object(std::move(args)), 0);
  }
  std::vector<std::string> Report() const { return testkit::ReadHelperReport(report); }
  std::size_t ReportCount(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& line : Report()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  bool StageGone() const { return fs::is_empty(stageParent); }
};

#define SETUP(s, scenario)   \
  TESTKIT_REQUIRE_PYTHON3(); \
  Bridged s(scenario);       \
  ASSERT_TRUE(s.Ready()) << s.service->Output()

// Waits, by asking the service, until `done` holds (a minute at most).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

double Number(const base::ClassicObject& o, const char* name) {
  const base::ClassicValue* v = o.Find(name);
  return v != nullptr ? v->NumberOr(-1) : -1;
}

std::size_t Size(const base::ClassicObject& o, const char* name) {
  const base::ClassicValue* v = o.Find(name);
  return v != nullptr && v->AsArray() != nullptr ? v->AsArray()->size() : 0;
}

TEST(BridgeRoad, OneShotCopiesTheTreeWithItsFolderTimes) {
  std::unique_ptr<Tree> tree;
  SETUP(s, [&](const std::string& dir) {
    tree = std::make_unique<Tree>(dir);
    return OfferScenario({Available("t1")}, tree->source, tree->entries);
  });
  // Tree and Tree\l1b exist already: they keep their own times.
  fs::create_directories(s.dest + "/Tree/l1b");
  const timespec kept[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.dest + "/Tree/l1b").c_str(), kept, 0), 0);

  std::vector<std::string> env = s.Env();
  env.push_back("QS_FILE_OLE_DIAG=1");
  Exit exit = RunProgram({"-config", s.config, "--helper=" + s.helper}, env, s.tmp.path());
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  const std::vector<std::string> lines = Lines(exit.stderrText);
  ASSERT_EQ(lines.size(), 1u) << exit.stderrText;
  EXPECT_TRUE(RE2::FullMatch(lines[0],
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d virtual file materialization: )"
                             R"(bytes=5242880 duration=[0-9.hms]+ success=true)"))
      << lines[0];

  // The offer as the helper decoded it.
  const std::vector<std::string> report = s.Report();
  ASSERT_FALSE(report.empty());
  auto offer = ASSERT_VALUE(base::ReadClassicObject(report[0]));
  const base::ClassicArray& got = *offer.Find("offer")->AsArray();
  ASSERT_EQ(got.size(), tree->entries.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Entry& e = tree->entries[i];
    const base::ClassicObject& o = *got[i].AsObject();
    EXPECT_EQ(o.Find("name")->StringOr(), EntryName(e));
    EXPECT_EQ(Number(o, "size"), static_cast<double>(e.size)) << e.path;
    EXPECT_EQ(Number(o, "attributes"), e.Attributes()) << e.path;
    EXPECT_EQ(o.Find("modified")->StringOr(), std::to_string(e.Filetime())) << e.path;
    EXPECT_EQ(o.Find("created")->StringOr(), std::to_string(e.Filetime(-1000))) << e.path;
    EXPECT_EQ(o.Find("accessed")->StringOr(), std::to_string(e.Filetime(500))) << e.path;
  }
  EXPECT_EQ(Number(*got[8].AsObject(), "attributes"), 0x2);
  EXPECT_EQ(Number(*got[9].AsObject(), "attributes"), 0x1);

  for (const Entry& e : tree->entries) {
    const std::string rel = e.path == "." ? "" : "/" + e.path;
    if (!e.dir) {
      EXPECT_EQ(ReadAll(s.dest + "/Tree" + rel), ReadAll(tree->source + rel)) << e.path;
      continue;
    }
    struct stat st{};
    ASSERT_EQ(::lstat((s.dest + "/Tree" + rel).c_str(), &st), 0) << e.path;
    if (e.path == "." || e.path == "l1b") {
      EXPECT_NE(st.st_mtim.tv_sec, e.unix) << e.path;
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, e.unix) << e.path;
      EXPECT_EQ(st.st_mtim.tv_nsec, e.nanos) << e.path;
    }
  }
  struct stat l1b{};
  ::lstat((s.dest + "/Tree/l1b").c_str(), &l1b);
  EXPECT_EQ(l1b.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(s.StageGone());
}

// A small offer for the status and watcher cases: Tree, Tree\l1 (new at the
// destination), Tree\l1\f.bin of 300 KiB.
struct Small {
  std::vector<Entry> entries;
  std::string source;
  explicit Small(const std::string& dir) : source(dir + "/src/Tree") {
    fs::create_directories(source + "/l1");
    std::ofstream(source + "/l1/f.bin") << std::string(300 << 10, 'x');
    entries = {{".", true, 0, 1600000000, 100},
               {"l1", true, 0, 1600003600, 200},
               {"l1/f.bin", false, 300u << 10, 1600007200, 300}};
  }
};

TEST(Program, Statuses) {
  std::unique_ptr<Small> small;
  struct Case {
    const char* what;
    std::vector<std::string> offers;
    std::vector<std::string> args;  // "CONFIG" and "HELPER" stand for the real ones
    std::string script;
    int status;
    std::string firstLine;
  } cases[] = {
      {"relative helper",
       {Available("t1")},
       {"-config", "CONFIG", "-helper", "fake-helper"},
       "",
       2,
       "absolute helper path and local API config are required"},
      {"no config",
       {Available("t1")},
       {"-helper", "HELPER"},
       "",
       2,
       "absolute helper path and local API config are required"},
      {"unknown option",
       {Available("t1")},
       {"-config", "CONFIG", "-helper", "HELPER", "-fast"},
       "",
       2,
       "flag provided but not defined: -fast"},
      {"missing value",
       {Available("t1")},
       {"-helper", "HELPER", "-config"},
       "",
       2,
       "flag needs an argument: -config"},
      {"no offer",
       {kWithdrawn},
       {"-config", "CONFIG", "-helper", "HELPER"},
       "",
       1,
       "virtual file bridge: no remote file offer is active"},
      {"helper exit 3",
       {Available("t1")},
       {"--config", "CONFIG", "-helper", "HELPER"},
       R"([{"accept":true},{"exit":3}])",
       1,
       "virtual file bridge: OLE helper: exit status 3 (bridge: EOF)"},
      {"refused offer",
       {Available("t1")},
       {"-config=CONFIG", "-helper", "HELPER"},
       R"([{"read":[2,0,1]}])",
       1,
       "virtual file bridge: OLE helper: exit status 1 (bridge: Windows clipboard helper did not "
       "accept the "
       "offer)"},
  };
  for (const Case& c : cases) {
    SETUP(s, [&](const std::string& dir) {
      small = std::make_unique<Small>(dir);
      return OfferScenario(c.offers, small->source, small->entries);
    });
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      std::string v = a;
      if (auto p = v.find("CONFIG"); p != std::string::npos) v.replace(p, 6, s.config);
      if (auto p = v.find("HELPER"); p != std::string::npos) v.replace(p, 6, s.helper);
      args.push_back(v);
    }
    Exit exit = RunProgram(args, s.Env(c.script), s.tmp.path());
    EXPECT_EQ(exit.status, c.status) << c.what << ": " << exit.stderrText;
    const std::vector<std::string> lines = Lines(exit.stderrText);
    ASSERT_FALSE(lines.empty()) << c.what;
    // The helper's own complaints (its standard error is the bridge's) come first.
    EXPECT_EQ(c.status == 2 ? lines[0] : lines.back(), c.firstLine) << c.what;
    if (c.status == 2) {
      EXPECT_EQ(Number(s.Counts(), "main"), 1) << c.what << ": the program called the service";
    }
    EXPECT_TRUE(s.StageGone()) << c.what;
  }
}

TEST(Watcher, PublishesEachNewOfferOnce) {
  std::unique_ptr<Small> small;
  SETUP(s, [&](const std::string& dir) {
    small = std::make_unique<Small>(dir);
    return OfferScenario({Available("t1"), Available("t2"), kWithdrawn}, small->source,
                         small->entries);
  });
  s.Control("offer", base::ClassicValue::Number(0));
  s.SetEnv(R"([{"accept":true},{"exit":0}])");
  auto api = s.API();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error watched;
  std::thread watcher(
      [&, ctx = ctx] { watched = WatchOffers(ctx, api, s.helper, kWatchInterval); });
  auto offerCalls = [&] { return Number(s.Counts(), "offerCalls"); };
  auto published = [&] { return s.ReportCount(R"({"offer")"); };
  auto manifestCalls = [&] { return Size(s.Counts(), "manifestCalls"); };

  // One offer, bound once; its helper ends and it is not published again.
  ASSERT_TRUE(Eventually([&] { return published() == 1; }));
  double calls = offerCalls();
  ASSERT_TRUE(Eventually([&] { return offerCalls() >= calls + 4; }));
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(manifestCalls(), 1u);

  // A new id publishes.
  s.Control("offer", base::ClassicValue::Number(1));
  ASSERT_TRUE(Eventually([&] { return published() == 2; }));

  // A withdrawal and the same offer again publish it again; this session
  // stays until it is stopped.
  s.SetEnv(R"([{"accept":true},{"wait":true},{"exit":0}])");
  s.Control("offer", base::ClassicValue::Number(2));
  calls = offerCalls();
  ASSERT_TRUE(Eventually([&] { return offerCalls() >= calls + 2; }));
  s.Control("offer", base::ClassicValue::Number(1));
  ASSERT_TRUE(Eventually([&] { return published() == 3; }));

  // Failed polls: the session outlives two, the third stops it, the tenth
  // ends the watcher.
  s.Control("fail", base::ClassicValue::Bool(true));
  ASSERT_TRUE(Eventually([&] { return s.ReportCount(R"({"ended")") == 1; }));
  EXPECT_GE(Number(s.Counts(), "failedOffers"), 3);
  watcher.join();
  cancel();
  EXPECT_TRUE(base::Is(watched, ErrServiceGone)) << watched;
  EXPECT_EQ(Text(watched),
            "local file API remained unavailable; virtual clipboard helper exits: fake service: "
            "KeyError('file service unavailable')");
  EXPECT_EQ(Number(s.Counts(), "failedOffers"), 10);
  EXPECT_TRUE(Eventually([&] { return s.StageGone(); }));
}

TEST(Watcher, InterruptStopsTheSession) {
  std::unique_ptr<Small> small;
  SETUP(s, [&](const std::string& dir) {
    small = std::make_unique<Small>(dir);
    return OfferScenario({Available("t1")}, small->source, small->entries);
  });
  EXPECT_TRUE(
      base::Is(WatchOffers(base::Context::Background(), s.API(), s.helper, base::Duration::zero()),
               ErrInterval));
  s.SetEnv(R"([{"accept":true},{"wait":true},{"exit":0}])");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error watched = base::Error::New("not run");
  std::thread watcher(
      [&, ctx = ctx] { watched = WatchOffers(ctx, s.API(), s.helper, kWatchInterval); });
  ASSERT_TRUE(Eventually([&] { return s.ReportCount(R"({"offer")") == 1; }));
  cancel();
  watcher.join();
  EXPECT_FALSE(watched) << watched;
  EXPECT_EQ(s.ReportCount(R"({"ended")"), 1u);
  // The watcher returns only once the session's stage is gone.
  EXPECT_TRUE(s.StageGone());
}

TEST(Session, AHelperThatIgnoresTheStopIsKilled) {
  std::unique_ptr<Small> small;
  SETUP(s, [&](const std::string& dir) {
    small = std::make_unique<Small>(dir);
    return OfferScenario({Available("t1")}, small->source, small->entries);
  });
  auto api = s.API();
  auto bindings = ASSERT_VALUE(virtualfilepipe::BindOffer(base::Context::Background(), *api));
  s.SetEnv(R"([{"accept":true},{"ignore":true}])");
  auto session = ASSERT_VALUE(startOfferSession(api, bindings, s.helper));
  ASSERT_TRUE(Eventually([&] { return s.ReportCount(R"({"ignoring")") == 1; }));
  base::Error stopped = stopOfferSession(session);
  EXPECT_TRUE(base::Is(stopped, ErrSessionHelperFailed)) << stopped;
  EXPECT_TRUE(Text(stopped).starts_with("OLE clipboard helper: signal: killed (IPC: ")) << stopped;
  EXPECT_TRUE(Eventually([&] { return s.StageGone(); }));
}

// Snapshot problems reach the service's "nativeWarning" from a session.
TEST(Session, SnapshotWarningsReachTheService) {
  std::unique_ptr<Small> small;
  const std::string refused = std::string(virtualfilepipe::kWarnNoSnapshot);
  struct Case {
    const char* what;
    std::function<void(const std::string& dest)> prepare;
    std::string script;
    std::string warning;
  } cases[] = {
      {"link at an offered folder",
       [](const std::string& d) {
         fs::create_directories(d + "/Tree");
         fs::create_directory_symlink(d + "/..", d + "/Tree/l1");
       },
       R"([{"accept":true},{"dest":""},{"exit":0}])",
       refused + "Explorer destination contains a non-directory at an offered directory path"},
      {"relative destination", [](const std::string&) {},
       R"([{"accept":true},{"dest":"Users/x"},{"exit":0}])",
       refused + "Explorer destination is not absolute"},
      {"paste stopped half-way", [](const std::string&) {},
       R"([{"accept":true},{"dest":""},{"copy":{"short":2}},{"outcome":1},{"exit":0}])",
       "Ordnerzeiten nicht korrigiert: Zieldatei fehlt oder Größe weicht ab"},
  };
  for (const Case& c : cases) {
    SETUP(s, [&](const std::string& dir) {
      small = std::make_unique<Small>(dir);
      return OfferScenario({Available("t1")}, small->source, small->entries);
    });
    c.prepare(s.dest);
    auto api = s.API();
    auto bindings = ASSERT_VALUE(virtualfilepipe::BindOffer(base::Context::Background(), *api));
    s.SetEnv(c.script);
    auto session = ASSERT_VALUE(startOfferSession(api, bindings, s.helper));
    auto [ctx, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60),
                                         base::SystemContinuousClock());
    auto result = session->done->Wait(ctx);
    done();
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_FALSE(*result) << c.what << ": " << *result;
    const base::ClassicObject counts = s.Counts();
    ASSERT_EQ(Size(counts, "warnings"), 1u) << c.what;
    EXPECT_EQ(counts.Find("warnings")->AsArray()->at(0).StringOr(), c.warning) << c.what;
    struct stat st{};
    if (::lstat((s.dest + "/Tree/l1").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EXPECT_NE(st.st_mtim.tv_sec, 1600003600) << c.what << ": a folder was changed";
    }
  }
}

// Watch mode as a process: SIGINT stops the session and ends with status 0.
TEST(Program, WatchModeEndsAtTheInterrupt) {
  std::unique_ptr<Small> small;
  SETUP(s, [&](const std::string& dir) {
    small = std::make_unique<Small>(dir);
    return OfferScenario({Available("t1")}, small->source, small->entries);
  });
  std::vector<std::string> env = s.Env(R"([{"accept":true},{"wait":true},{"exit":0}])");
  std::vector<std::string> all = {
      QS_VIRTUAL_FILE_BRIDGE, "-config", s.config, "-helper", s.helper, "-watch"};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errPath = s.tmp.path() + "/watch-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const bool published = Eventually([&] { return s.ReportCount(R"({"offer")") == 1; });
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(published);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << ReadAll(errPath);
  EXPECT_EQ(s.ReportCount(R"({"ended")"), 1u);
  const std::string log = ReadAll(errPath);
  for (const char* line :
       {"virtual file watcher started", "virtual file watcher saw a new remote offer",
        "virtual file watcher binding remote offer",
        "virtual file watcher bind finished: entries=3 error=<nil>", "virtual file helper started"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_TRUE(Eventually([&] { return s.StageGone(); }));
}

}  // namespace
}  // namespace virtualfilebridge
