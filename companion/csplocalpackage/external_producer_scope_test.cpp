// External producer scopes over real packages, a real shared Runtime and the
// fake registry on loopback as the selected Registry's time service.
#include "companion/csplocalpackage/external_producer_scope.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/sync.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/internal/platform/scratch_dir.h"

namespace csplocalpackage {
namespace {

using attachsupervisor::AttachmentState;
using Peer = attachsupervisor::CompanionSupervisorTestPeer;

// The system's random bytes; once armed, the next draw waits until the test
// lets it go (after telling the test it has begun).
class GatedRandom final : public base::Random {
 public:
  void Fill(base::MutableByteView buf) override {
    if (armed_.exchange(false)) {
      entered_.Notify();
      (void)released_.Wait(base::Context::Background());
    }
    base::SystemRandom().Fill(buf);
  }
  void Arm() { armed_ = true; }
  base::Signal& entered() { return entered_; }
  void Release() { released_.Notify(); }

 private:
  std::atomic<bool> armed_{false};
  base::Signal entered_, released_;
};

class QuietTicker final : public cspcompanionruntime::LifecycleTicker {
 public:
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }
};

// The names inside a directory.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.insert(name);
    }
    ::closedir(d);
  }
  return out;
}

class ExternalProducerScopeTest : public cspcompanionrecords::testing_util::ExternalRegistryScene {
 protected:
  void Open(std::uint64_t maximumAttachments) {
    ownerRoot = std::make_unique<platform::ScratchDir>();
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = ownerRoot->path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
    initial.MaximumAttachments = maximumAttachments;
    initial.CooperativePilot = maximumAttachments > 1;
    config.InitialSettings = initial;
    localPackageServices services;
    services.random = &random;
    services.runtimeClocks.ticker = [] { return std::make_unique<QuietTicker>(); };
    owner = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config), services));
  }
  void TearDown() override {
    if (owner) {
      EXPECT_FALSE(owner->Close());
    }
    ExternalRegistryScene::TearDown();
  }
  base::Result<std::shared_ptr<ExternalProductScope>> NewScope() {
    const std::string selection = Selection();
    return owner->newExternalProductScope(base::Context::Background(), base::AsBytes(selection));
  }

  GatedRandom random;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<platform::ScratchDir> ownerRoot;
  std::unique_ptr<LocalPackage> owner;
};

TEST_F(ExternalProducerScopeTest, AScopeIsAProducerPackageInTheOwnersRunDirectory) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  auto scope = ASSERT_VALUE(NewScope());
  LocalPackage* local = scope->local();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(scope->parent(), owner.get());
  EXPECT_EQ(scope->owner(), owner.get());
  EXPECT_TRUE(local->sharedRuntime());
  EXPECT_EQ(local->runtime(), owner->runtime());
  EXPECT_TRUE(local->hasExternalRegistrySelection());
  EXPECT_FALSE(local->registrySetupOwnerCurrent(base::Context::Background()));
  const std::string name = local->Root().substr(local->Root().rfind('/') + 1);
  EXPECT_EQ(local->Root(), owner->RunRoot() + "/" + name);
  EXPECT_EQ(Entries(owner->RunRoot()), std::set<std::string>{name});

  auto identity = ASSERT_VALUE(
      cspcompanionrecords::companionIdentityMaterial(local->vault(), local->authority().get()));
  EXPECT_EQ(identity.Binding.Realm.text(), "test.realm");
  EXPECT_EQ(identity.Binding.DisplayName, kExternalProducerDisplayName);
  EXPECT_FALSE(identity.Binding.PublicID.Validate());
  identity.PrivateKey.Clear();
  EXPECT_EQ(owner->externalScopeCount(), 1u);

  EXPECT_FALSE(scope->Close());
  EXPECT_EQ(scope->local(), local);  // kept, closed
  EXPECT_TRUE(Entries(owner->RunRoot()).empty());
  EXPECT_EQ(owner->externalScopeCount(), 0u);
  EXPECT_RESULT_ERROR(scope->PrepareConnection(base::Context::Background()),
                      ErrExternalProducerUnavailable);
}

TEST_F(ExternalProducerScopeTest, LiveScopesStayBelowMaximumAttachmentsPlusTwo) {
  for (const std::uint64_t maximum : {1u, 3u}) {
    SCOPED_TRACE(maximum);
    ASSERT_NO_FATAL_FAILURE(Open(maximum));
    std::vector<std::shared_ptr<ExternalProductScope>> scopes;
    for (std::uint64_t i = 0; i < maximum + 2; ++i) scopes.push_back(ASSERT_VALUE(NewScope()));
    registry.ClearConnections();
    EXPECT_RESULT_ERROR(NewScope(), ErrExternalProducerCapacity);
    EXPECT_TRUE(registry.Connections().empty());  // refused before the time exchange
    ASSERT_FALSE(scopes.back()->Close());
    scopes.push_back(ASSERT_VALUE(NewScope()));
    // The owner's close closes the live ones.
    EXPECT_FALSE(owner->Close());
    for (const auto& scope : scopes) EXPECT_TRUE(scope->closed());
    EXPECT_TRUE(Entries(owner->RunRoot()).empty());
    owner.reset();
  }
}

TEST_F(ExternalProducerScopeTest, ASelectionIsRefusedBeforeAnyExchangeUnlessItFits) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  const std::string over = SelectionOfSize(32769);
  EXPECT_RESULT_ERROR(
      owner->newExternalProductScope(base::Context::Background(), base::AsBytes(over)),
      ErrExternalProducerOwnerUnavailable);
  EXPECT_RESULT_ERROR(owner->newExternalProductScope(base::Context::Background(), base::ByteView()),
                      ErrExternalProducerOwnerUnavailable);
  EXPECT_TRUE(registry.Connections().empty());
  const std::string largest = SelectionOfSize(32768);
  auto scope = ASSERT_VALUE(
      owner->newExternalProductScope(base::Context::Background(), base::AsBytes(largest)));
  EXPECT_FALSE(scope->Close());
  // A selection the embedded trust does not accept: the check's own text,
  // and nothing left behind.
  auto otherRoot = SelectionParts(issuedMS);
  otherRoot.RootKey = "root-b";
  const std::string foreign = Selection(otherRoot);
  EXPECT_RESULT_ERROR(
      owner->newExternalProductScope(base::Context::Background(), base::AsBytes(foreign)),
      cspcompanionrecords::ErrSelectedRegistryTimeBootstrap);
  EXPECT_TRUE(Entries(owner->RunRoot()).empty());
}

TEST_F(ExternalProducerScopeTest, TheOwnerClosingWhileAScopeIsBuiltEndsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  // The request waits in its run directory's name draw, after the time
  // exchange; the owner starts closing meanwhile.
  random.Arm();
  auto request = std::async(std::launch::async, [&] { return NewScope(); });
  ASSERT_FALSE(random.entered().Wait(base::Context::Background()));
  auto closing = std::async(std::launch::async, [&] { return owner->Close(); });
  ASSERT_TRUE(owner->producerContext().WaitFor(std::chrono::minutes(1)));
  random.Release();
  EXPECT_RESULT_ERROR(request.get(), ErrExternalProducerOwnerEnded);
  EXPECT_FALSE(closing.get());
  EXPECT_TRUE(Entries(owner->RunRoot()).empty());
  owner.reset();
}

TEST_F(ExternalProducerScopeTest, CloseRunsOnceForEveryCaller) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  auto scope = ASSERT_VALUE(NewScope());
  auto sup = owner->runtime()->supervisor();
  const auto consent = attachsupervisor::testing_util::CompleteConsent();
  auto attachment = Peer::File(*sup, 1, &consent);
  scope->local()->rememberExternalAttachment(attachment);
  std::vector<std::future<base::Error>> closes;
  for (int i = 0; i < 3; ++i)
    closes.push_back(std::async(std::launch::async, [&] { return scope->Close(); }));
  for (auto& c : closes) EXPECT_FALSE(c.get());
  EXPECT_EQ(attachment->State(), AttachmentState::kEnded);  // handed over and ended
}

TEST_F(ExternalProducerScopeTest, AFailedRemovalIsReturnedAndTheAttachmentsStay) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  auto scope = ASSERT_VALUE(NewScope());
  auto sup = owner->runtime()->supervisor();
  const auto consent = attachsupervisor::testing_util::CompleteConsent();
  auto attachment = Peer::File(*sup, 2, &consent);
  scope->local()->rememberExternalAttachment(attachment);
  // The producer root moved away and a plain file in its place.
  const std::string root = scope->local()->Root();
  const std::string moved = owner->RunRoot() + "/moved";
  ASSERT_EQ(std::rename(root.c_str(), moved.c_str()), 0);
  if (FILE* f = std::fopen(root.c_str(), "w")) std::fclose(f);

  const base::Error first = scope->Close();
  // The producer package's own close fails too (its root is gone); the
  // removal's error is among the joined ones.
  EXPECT_TRUE(base::Is(first, cspcompanionrecords::ErrRunCleanupTarget)) << first.Message();
  EXPECT_TRUE(scope->Close().SameAs(first));
  EXPECT_EQ(attachment->State(), AttachmentState::kAuthorizedAwaitingChannel);
  EXPECT_EQ(owner->externalScopeCount(), 0u);
  // Tidy up what the test made, so the owner's close succeeds.
  ASSERT_EQ(std::remove(root.c_str()), 0);
  std::error_code ec;
  std::filesystem::remove_all(moved, ec);
  EXPECT_FALSE(ec);
}

TEST_F(ExternalProducerScopeTest, AnAdmissionNeedsExactlyOneOrigin) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  auto scope = ASSERT_VALUE(NewScope());
  auto session = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(),
                                                           cspidentity::Binding());
  attachsupervisor::ChannelKey handle(attachsupervisor::ChannelKey::Array{1});
  registry.ClearConnections();
  EXPECT_RESULT_ERROR(
      prepareEndpointAdmissionForOrigin(*scope, base::Context::Background(), session, handle),
      ErrExternalEndpointPreparation);
  EXPECT_RESULT_ERROR(prepareEndpointAdmissionForOrigin(*scope, base::Context::Background(),
                                                        nullptr, attachsupervisor::ChannelKey()),
                      ErrExternalEndpointPreparation);
  // A handle the supervisor does not know, and a session of another
  // companion: refused before any connection is prepared.
  EXPECT_RESULT_ERROR(
      prepareEndpointAdmissionForOrigin(*scope, base::Context::Background(), nullptr, handle),
      ErrExternalEndpointPreparation);
  EXPECT_RESULT_ERROR(prepareEndpointAdmissionForOrigin(*scope, base::Context::Background(),
                                                        session, attachsupervisor::ChannelKey()),
                      ErrExternalEndpointPreparation);
  EXPECT_TRUE(registry.Connections().empty());
}

}  // namespace
}  // namespace csplocalpackage
