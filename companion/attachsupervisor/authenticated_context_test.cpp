// The authenticated request context registry: the two limits, release once,
// closes, numbering that never repeats, and leases of an earlier boot.
#include "companion/attachsupervisor/authenticated_context.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "testkit/error_assert.h"

namespace attachsupervisor {

class AuthenticatedContextRegistryTestPeer {
 public:
  static void SetNext(AuthenticatedContextRegistry& r, std::uint64_t next) {
    std::lock_guard lock(r.mu_);
    r.next_ = next;
  }
};

namespace {

using Lease = std::shared_ptr<AuthenticatedContextLease>;

AttachmentID Attachment(int n) {
  AttachmentID::Array a{};
  a.fill(0x3C);
  a[0] = static_cast<std::uint8_t>(n + 1);
  return AttachmentID(a);
}
BootGeneration Boot(std::uint8_t b) {
  BootGeneration::Array a{};
  a.fill(b);
  return BootGeneration(a);
}

class AuthenticatedContextTest : public ::testing::Test {
 protected:
  Lease Take(int attachment) {
    return ASSERT_VALUE(registry_->acquire(Attachment(attachment), Boot(1)));
  }

  std::shared_ptr<AuthenticatedContextRegistry> registry_ =
      newAuthenticatedContextRegistry(Boot(1));
};

TEST_F(AuthenticatedContextTest, LimitsPerBootAndPerAttachment) {
  std::vector<Lease> leases;
  for (int i = 0; i < 24; ++i) leases.push_back(Take(0));
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), Boot(1)), ErrAuthenticatedContextLimit);
  // 24 for one attachment while the others still acquire, up to 128 in all.
  for (int i = 24; i < 128; ++i) leases.push_back(Take(1 + i % 5));
  EXPECT_EQ(registry_->waitingInventory(), 128u);
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(6), Boot(1)), ErrAuthenticatedContextLimit);

  // One released: a new lease, with a number not used before.
  std::set<std::uint64_t> numbers;
  for (const Lease& l : leases) numbers.insert(l->ID());
  EXPECT_EQ(numbers.size(), 128u);
  EXPECT_EQ(*numbers.begin(), 1u);
  leases[5]->Release();
  Lease again = Take(6);
  EXPECT_EQ(again->ID(), 129u);
  EXPECT_EQ(again->Boot(), Boot(1));
}

TEST_F(AuthenticatedContextTest, ReleaseCountsOnce) {
  Lease a = Take(0);
  Lease b = Take(0);
  a->Release();
  a->Release();
  EXPECT_EQ(registry_->waitingInventory(), 1u);
  for (int i = 0; i < 23; ++i) Take(0);
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), Boot(1)), ErrAuthenticatedContextLimit);
  // Unknown numbers, number 0 and another boot change nothing.
  registry_->release(0, Boot(1));
  registry_->release(9999, Boot(1));
  registry_->release(b->ID(), Boot(2));
  EXPECT_EQ(registry_->waitingInventory(), 24u);
  // An absent lease releases nothing.
  AuthenticatedContextLease absent(nullptr, Boot(1), b->ID());
  absent.Release();
  EXPECT_EQ(registry_->waitingInventory(), 24u);
}

TEST_F(AuthenticatedContextTest, ClosesLeaveLaterReleasesWithoutEffect) {
  std::vector<Lease> closed;
  for (int i = 0; i < 24; ++i) closed.push_back(Take(0));
  Lease other = Take(1);
  registry_->CloseAttachment(Attachment(0));
  registry_->CloseAttachment(AttachmentID());
  EXPECT_EQ(registry_->waitingInventory(), 1u);
  std::vector<Lease> fresh;
  for (int i = 0; i < 24; ++i) fresh.push_back(Take(0));
  for (const Lease& l : closed) l->Release();
  EXPECT_EQ(registry_->waitingInventory(), 25u);
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), Boot(1)), ErrAuthenticatedContextLimit);

  registry_->CloseAll();
  EXPECT_EQ(registry_->waitingInventory(), 0u);
  other->Release();
  EXPECT_EQ(Take(1)->ID(), 50u);  // numbering goes on after CloseAll
}

TEST_F(AuthenticatedContextTest, RefusalsAndExhaustedNumbers) {
  EXPECT_RESULT_ERROR(registry_->acquire(AttachmentID(), Boot(1)), ErrAuthenticatedContext);
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), BootGeneration()), ErrAuthenticatedContext);
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), Boot(2)), ErrAuthenticatedContextLimit);
  AuthenticatedContextRegistryTestPeer::SetNext(*registry_,
                                                std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(Take(0)->ID(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_RESULT_ERROR(registry_->acquire(Attachment(0), Boot(1)), ErrAuthenticatedContextLimit);
  EXPECT_EQ(registry_->waitingInventory(), 1u);
}

// A lease refers to its registry, so one that nothing shares (not made by
// newAuthenticatedContextRegistry) cannot issue leases; it refuses, and files
// nothing.
TEST(AuthenticatedContextUnsharedTest, AnUnsharedRegistryRefuses) {
  AuthenticatedContextRegistry unshared(Boot(1));
  EXPECT_RESULT_ERROR(unshared.acquire(Attachment(0), Boot(1)), ErrAuthenticatedContext);
  EXPECT_EQ(unshared.waitingInventory(), 0u);
}

TEST_F(AuthenticatedContextTest, ALeaseOfTheEarlierBootReleasesIntoItsOwnRegistry) {
  Lease old = Take(0);
  auto next = newAuthenticatedContextRegistry(Boot(2));
  // The same number in the new boot's registry.
  Lease current = ASSERT_VALUE(next->acquire(Attachment(0), Boot(2)));
  ASSERT_EQ(current->ID(), old->ID());
  old->Release();
  EXPECT_EQ(next->waitingInventory(), 1u);
  EXPECT_EQ(registry_->waitingInventory(), 0u);
  next->release(old->ID(), old->Boot());
  EXPECT_EQ(next->waitingInventory(), 1u);
}

}  // namespace
}  // namespace attachsupervisor
