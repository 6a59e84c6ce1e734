// Continued maintenance through the Login host's own bindings: alone it is
// approved without asking anybody; beside another controller the
// continuation confirmer of the caller decides.
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings_scene_test.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsessionhosts/maintenance_login_access.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"

namespace cspcompanionruntime::login_host_bindings_test {
namespace {

// Continued maintenance as a test decides it.
class continuing final : public LoginHostMaintenance {
 public:
  explicit continuing(cspsessionhosts::continuedLogin answer) : answer_(std::move(answer)) {}
  cspsessionhosts::continuedLogin continuedLoginAccess(
      base::WallTime, const csploginflow::OfferSummary&,
      const cspsessionhosts::CooperativeCandidateOverview&) override {
    asked.fetch_add(1);
    return answer_;
  }
  base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> maintenanceActionPolicy(
      const base::Context&, const base::Context&,
      std::shared_ptr<cspsessionhosts::maintenanceActionConfirmer>,
      const attachsupervisor::CommittedApplicationBinding&) override {
    return std::shared_ptr<cspapplicationlink::CallActionPolicy>();
  }
  std::atomic<int> asked{0};

 private:
  const cspsessionhosts::continuedLogin answer_;
};

// The bound native caller, also the product's continuation dialog.
class dialogCaller final : public cspcompanionrecords::testing::BoundNativeCaller,
                           public cspsessionhosts::maintenanceContinuationConfirmer {
 public:
  dialogCaller(std::shared_ptr<testkit::FakeNativeCaller> native, bool answer)
      : cspcompanionrecords::testing::BoundNativeCaller(std::move(native)), answer_(answer) {}
  base::Result<bool> ConfirmMaintenanceContinuation(const base::Context&,
                                                    const csplocalaccess::Session& access,
                                                    std::size_t attached, base::WallTime) override {
    std::lock_guard lock(mu);
    asked.push_back({access, attached});
    return answer_;
  }
  std::mutex mu;
  std::vector<std::pair<csplocalaccess::Session, std::size_t>> asked;

 private:
  const bool answer_;
};

// Continued maintenance: alone it is approved without asking anybody; with
// another controller attached the continuation confirmer decides (a
// refusal is no error), and without one the Login fails.
struct continuedRow {
  const char* name;
  bool another;
  std::optional<bool> confirmer;  // none: the caller offers no dialog
  bool committed;
  base::Error want;
};
void PrintTo(const continuedRow& r, std::ostream* os) { *os << r.name; }

class LoginHostContinuedTest : public LoginHostBindingsTest,
                               public ::testing::WithParamInterface<continuedRow> {};

TEST_P(LoginHostContinuedTest, ContinuedMaintenanceGoesToItsConfirmerBesideAnotherController) {
  const continuedRow& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(3));
  if (w.another) {
    ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  }
  auto maintenance =
      std::make_shared<continuing>(cspsessionhosts::continuedLogin{kContinued, true, {}});
  auto c = Config();
  std::shared_ptr<dialogCaller> dialog;
  if (w.confirmer) {
    dialog = std::make_shared<dialogCaller>(native, *w.confirmer);
    c.Caller = dialog;
  }
  auto host = Host(std::move(c), maintenance);
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto done = LogIn(*host, p.Consent(), 0x10);
  EXPECT_EQ(done.committed, w.committed) << done.run;
  EXPECT_TRUE(p.Seen().empty()) << "the person was asked";
  EXPECT_EQ(maintenance->asked.load(), 1);
  const auto errors = bindings->Errors();
  if (w.want) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_ERROR(errors[0], w.want);
  } else {
    EXPECT_TRUE(errors.empty());
  }
  if (dialog) {
    std::lock_guard lock(dialog->mu);
    ASSERT_EQ(dialog->asked.size(), 1u);
    EXPECT_EQ(dialog->asked[0].first, kContinued);
    EXPECT_EQ(dialog->asked[0].second, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginHostContinuedTest,
    ::testing::Values(continuedRow{"alone", false, std::nullopt, true, {}},
                      continuedRow{"beside another, confirmed", true, true, true, {}},
                      continuedRow{"beside another, refused", true, false, false, {}},
                      continuedRow{"beside another, no confirmer", true, std::nullopt, false,
                                   cspsessionhosts::ErrMaintenanceContinuationUnavailable}));

}  // namespace
}  // namespace cspcompanionruntime::login_host_bindings_test
