#include "companion/cmd/qs-companion/productconsole/local_calibration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"
#include "testkit/package_tree.h"

namespace productconsole {
namespace {

// The fake calibration script reports what it was given through a FIFO the
// test reads (so the test waits on the script's answer, never on time), then
// loops touching a marker file until it is killed.
std::string Script(const std::string& fifo, const std::string& marker) {
  return "import os, time\n"
         "state = os.environ['QS_CALIBRATION_STATE']\n"
         "lines = ['model=' + os.environ['QS_CALIBRATION_MODEL'], 'state=' + state,\n"
         "         'content=' + open(state).read(),\n"
         "         'file=%o' % (os.stat(state).st_mode & 0o777),\n"
         "         'dir=%o' % (os.stat(os.path.dirname(state)).st_mode & 0o777),\n"
         "         'pid=%d' % os.getpid()]\n"
         "with open('" +
         fifo +
         "', 'w') as f:\n"
         "    f.write('\\n'.join(lines) + '\\n')\n"
         "while True:\n"
         "    open('" +
         marker +
         "', 'a').close()\n"
         "    time.sleep(0.05)\n";
}

class LocalCalibrationTest : public testing::Test {
 protected:
  void SetUp() override {
    runRoot_ = dir_ / "run";
    fifo_ = dir_ / "report";
    ASSERT_EQ(::mkdir(runRoot_.c_str(), 0700), 0);
    tree_.Program("python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    tree_.File(std::string(kCalibrationScript), Script(fifo_, dir_ / "alive"));
    tree_.File(std::string(kCalibrationModel), "{\"pattern\":2}\n");
  }
  std::shared_ptr<localCalibrationOwner> Owner() {
    EXPECT_FALSE(tree_.Write());
    auto owner = newLocalCalibrationOwner(runRoot_, tree_.ManifestPath(), tree_.ManifestSHA256());
    EXPECT_TRUE(owner) << owner.error();
    return owner ? *owner : nullptr;
  }
  // Starts the calibration and reads the script's report.
  std::map<std::string, std::string> Start(localCalibrationOwner& owner) {
    ::unlink(fifo_.c_str());
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    EXPECT_FALSE(owner.toggle(base::Context::Background()));
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fd);
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
  }
  static bool Alive(const std::string& pid) { return ::kill(std::stoi(pid), 0) == 0; }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string StateDirOf(const std::string& state) { return state.substr(0, state.rfind('/')); }

  platform::ScratchDir dir_;
  std::string runRoot_, fifo_;
  testkit::PackageTree tree_{dir_ / "package"};
};

TEST_F(LocalCalibrationTest, CStartsAndCStops) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  auto report = Start(*owner);
  std::string stateDir = StateDirOf(report["state"]);
  EXPECT_EQ(report["model"], tree_.ManifestPath().substr(0, tree_.ManifestPath().rfind('/')) + "/" +
                                 std::string(kCalibrationModel));
  EXPECT_EQ(report["content"], R"({"generation":0,"revision":"QS-CAL-2","rows":{}})");
  EXPECT_EQ(report["file"], "600");
  EXPECT_EQ(report["dir"], "700");
  EXPECT_EQ(stateDir.substr(0, runRoot_.size() + 19), runRoot_ + "/local-calibration-");
  EXPECT_EQ(report["state"], stateDir + "/state.json");
  EXPECT_TRUE(Alive(report["pid"]));

  EXPECT_FALSE(owner->toggle(base::Context::Background()));
  EXPECT_FALSE(Alive(report["pid"]));
  EXPECT_FALSE(Exists(report["state"]));
  EXPECT_FALSE(Exists(stateDir));
}

TEST_F(LocalCalibrationTest, AStartingCoreStopsTheCalibrationFirst) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  auto report = Start(*owner);
  EXPECT_FALSE(owner->beginCore(this));
  EXPECT_FALSE(Alive(report["pid"]));
  EXPECT_FALSE(Exists(StateDirOf(report["state"])));
  EXPECT_TRUE(
      testkit::IsError(owner->toggle(base::Context::Background()), ErrCalibrationUnavailable));
  owner->endCore(this);
  report = Start(*owner);
  EXPECT_TRUE(Alive(report["pid"]));
}

TEST_F(LocalCalibrationTest, ACallerCountsOnceHoweverManyCoresItStarted) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  int first = 0, second = 0;
  // One caller starts a core per agent period and ends once when it closes.
  EXPECT_FALSE(owner->beginCore(&first));
  EXPECT_FALSE(owner->beginCore(&first));
  EXPECT_FALSE(owner->beginCore(&second));
  owner->endCore(&first);
  EXPECT_TRUE(
      testkit::IsError(owner->toggle(base::Context::Background()), ErrCalibrationUnavailable));
  owner->endCore(&second);
  EXPECT_FALSE(owner->toggle(base::Context::Background()));
  EXPECT_FALSE(owner->Close());
}

TEST_F(LocalCalibrationTest, NoProcessSurvivesClose) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  auto report = Start(*owner);
  EXPECT_FALSE(owner->Close());
  EXPECT_FALSE(Alive(report["pid"]));
  EXPECT_FALSE(Exists(StateDirOf(report["state"])));
  EXPECT_TRUE(
      testkit::IsError(owner->toggle(base::Context::Background()), ErrCalibrationUnavailable));
  EXPECT_TRUE(testkit::IsError(owner->beginCore(this), ErrCalibrationUnavailable));
}

TEST_F(LocalCalibrationTest, TheKeyCThroughTheConsole) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  auto run = base::WithCancel(base::Context::Background());
  auto console =
      productConsole::New({run.ctx, run.cancel, std::make_shared<testkit::FakeConsoleWriter>(),
                           nullptr, nullptr, owner, true});
  ::unlink(fifo_.c_str());
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  ASSERT_FALSE(console->localControl(run.ctx, "C"));
  int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  EXPECT_FALSE(console->beginLocalCore(this));  // stops it
  EXPECT_TRUE(testkit::IsError(console->localControl(run.ctx, "C"), ErrCalibrationUnavailable));
  console->endLocalCore(this);
  EXPECT_EQ(std::vector<std::string>(), [&] {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(runRoot_)) left.push_back(e.path());
    return left;
  }());
}

TEST_F(LocalCalibrationTest, RefusesAScriptThatIsNoFileAndAChangedManifest) {
  tree_.Remove(std::string(kCalibrationScript));
  tree_.Symlink(std::string(kCalibrationScript), "calibration-pattern-v2.json");
  auto linked = Owner();
  ASSERT_TRUE(linked);
  EXPECT_TRUE(
      testkit::IsError(linked->toggle(base::Context::Background()), ErrCalibrationUnavailable));

  tree_.Remove(std::string(kCalibrationScript));
  tree_.File(std::string(kCalibrationScript), Script(fifo_, dir_ / "alive"));
  auto owner = Owner();
  ASSERT_TRUE(owner);
  tree_.File("calibration/notes.txt", "changed\n");
  ASSERT_FALSE(tree_.Write());
  EXPECT_TRUE(
      testkit::IsError(owner->toggle(base::Context::Background()), ErrCalibrationUnavailable));
  EXPECT_TRUE(std::filesystem::is_empty(runRoot_));
}

TEST_F(LocalCalibrationTest, RefusesARunRootThatIsNoDirectoryOrAnUnverifiedPackage) {
  ASSERT_FALSE(tree_.Write());
  EXPECT_TRUE(testkit::IsError(
      newLocalCalibrationOwner(runRoot_, tree_.ManifestPath(), std::string(64, 'a')).error(),
      ErrCalibrationUnavailable));
  std::string file = dir_ / "not-a-directory";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  auto owner = newLocalCalibrationOwner(file, tree_.ManifestPath(), tree_.ManifestSHA256());
  ASSERT_FALSE(owner);
  EXPECT_TRUE(testkit::IsError(owner.error(), ErrCalibrationUnavailable));
  EXPECT_EQ(owner.error().Message(), "local calibration unavailable");
}

}  // namespace
}  // namespace productconsole
