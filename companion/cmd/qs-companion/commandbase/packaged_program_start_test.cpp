#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"
#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "testkit/error_assert.h"

namespace commandbase {
namespace {

using Verified = nativepackage::VerifiedProductNativePackage;

class PackagedProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package.dialog.behaviour = {{"allow", "false"}};
    ASSERT_FALSE(package.Write());
    auto verified = package.Verified();
    ASSERT_TRUE(verified.has_value());
    pkg = *verified;
  }
  // Puts a script that leaves a mark at `path`, as a new file.
  void Swap(const std::string& path) {
    const std::string staged = package.dir / "swapped";
    {
      std::ofstream out(staged, std::ios::binary);
      out << "#!/bin/sh\ntouch " << Mark() << "\n";
    }
    ASSERT_EQ(::chmod(staged.c_str(), 0755), 0);
    ASSERT_EQ(::rename(staged.c_str(), path.c_str()), 0);
  }
  std::string Mark() const { return package.dir / "swapped-ran"; }

  productconsole::testing::ConsentPackage package;
  Verified pkg;
};

TEST_F(PackagedProgramStartTest, OpensTheVerifiedFileItself) {
  auto opened = openVerifiedPackagedProgram(pkg, &Verified::consentDialog);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->path, pkg.consentDialog);
  EXPECT_EQ(opened->package, pkg);
  struct stat byFd{}, byPath{};
  ASSERT_EQ(::fstat(opened->fd.get(), &byFd), 0);
  ASSERT_EQ(::lstat(pkg.consentDialog.c_str(), &byPath), 0);
  EXPECT_EQ(byFd.st_ino, byPath.st_ino);
  EXPECT_TRUE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);
}

// The start runs the descriptor opened before the verification: a file put
// at the path after it never runs.
TEST_F(PackagedProgramStartTest, AFileSwappedInAfterTheVerificationNeverRuns) {
  auto opened = openVerifiedPackagedProgram(pkg, &Verified::consentDialog);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  Swap(pkg.consentDialog);
  auto request = productconsole::productAccessRequest(
      cspsessionhosts::NewLocalAccessSelection("ABCDE-FGH23"), 0);
  ASSERT_TRUE(request.has_value());
  auto response = csplocalaccess::RunDialog(base::Context::Background(), opened->path,
                                            opened->fd.get(), *request);
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(response->Allow);  // the verified fake's refusal
  EXPECT_EQ(::access(Mark().c_str(), F_OK), -1);
  EXPECT_TRUE(package.dialog.Recorded().has_value());
}

TEST_F(PackagedProgramStartTest, RefusesWhatTheVerificationDoesNotVouchFor) {
  struct Case {
    const char* name;
    std::function<void(Verified&)> change;
  } cases[] = {
      {"no such role", [](Verified& v) { v.consentDialog.clear(); }},
      {"a relative path", [](Verified& v) { v.consentDialog = "bin/qs-consent-dialog"; }},
      {"another package file", [](Verified& v) { v.consentDialog = v.python; }},
      {"a file changed since start-up", [this](Verified& v) { Swap(v.consentDialog); }},
  };
  for (const auto& c : cases) {
    Verified changed = pkg;
    c.change(changed);
    auto opened = openVerifiedPackagedProgram(changed, &Verified::consentDialog);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_ERROR(opened.error(), nativepackage::ErrChangedBeforeStart) << c.name;
  }
}

}  // namespace
}  // namespace commandbase
