#include "companion/cspapplication/media_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "companion/cspapplication/media.h"
#include "companion/cspapplication/server_testing.h"
#include "testkit/application_fakes.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

class RecordingOwner final : public MediaScopeOwner {
 public:
  explicit RecordingOwner(base::Error result = {}) : result_(result) {}
  std::atomic<int> closes{0};
  std::atomic<bool> sawEndedContext{false};
  base::Error CloseScope(const base::Context& ctx, const attachsupervisor::ChannelKey&) override {
    ++closes;
    sawEndedContext = ctx.Done();
    return result_;
  }

 private:
  base::Error result_;
};

TEST(MediaScopeTest, RegistrationRules) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  const auto key = testkit::TestChannelKey();
  auto [scoped, scope] = newMediaScopeRegistry(parent, key);
  auto owner = std::make_shared<RecordingOwner>();
  EXPECT_ERROR(RegisterMediaScopeOwner(scoped, owner, key), base::Error());
  EXPECT_ERROR(RegisterMediaScopeOwner(scoped, owner, key), base::Error());  // counts once
  static const base::ContextKey<int> kExtra{"extra"};
  base::Context valued = base::WithValue(scoped, kExtra, 1);
  for (int i = 0; i < 15; ++i)
    ASSERT_FALSE(RegisterMediaScopeOwner(valued, std::make_shared<RecordingOwner>(), key));
  EXPECT_ERROR(RegisterMediaScopeOwner(scoped, std::make_shared<RecordingOwner>(), key),
               ErrMediaSignaling);  // the 17th

  auto [child, childCancel] = base::WithCancel(scoped);
  struct Case {
    const char* name;
    base::Context ctx;
    std::shared_ptr<MediaScopeOwner> owner;
    attachsupervisor::ChannelKey key;
  };
  const Case refused[] = {
      {"a cancellation of its own", child, owner, key},
      {"another channel", scoped, owner, testkit::TestChannelKey(9)},
      {"no owner", scoped, nullptr, key},
      {"zero key", scoped, owner, attachsupervisor::ChannelKey()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(RegisterMediaScopeOwner(c.ctx, c.owner, c.key), ErrMediaSignaling);
  }
  // A context without a scope: nothing to register with, and no refusal.
  EXPECT_ERROR(RegisterMediaScopeOwner(parent, owner, key), base::Error());
  childCancel();
  cancel();
  EXPECT_ERROR(RegisterMediaScopeOwner(scoped, owner, key), ErrMediaSignaling);  // ended
  scope->beginClose();
  EXPECT_ERROR(scope->wait(), base::Error());
  EXPECT_EQ(owner->closes.load(), 1);
}

TEST(MediaScopeTest, WaitJoinsTheOwnersErrors) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  const auto key = testkit::TestChannelKey();
  auto [scoped, scope] = newMediaScopeRegistry(parent, key);
  EXPECT_ERROR(scope->wait(), ErrMediaScopeNotEnded);
  auto a = std::make_shared<RecordingOwner>(base::Error::New("video owner failed"));
  auto b = std::make_shared<RecordingOwner>(base::Error::New("files owner failed"));
  auto c = std::make_shared<RecordingOwner>();
  for (auto& o : {a, b, c}) ASSERT_FALSE(RegisterMediaScopeOwner(scoped, o, key));
  cancel();
  scope->beginClose();
  scope->beginClose();  // once
  base::Error err = scope->wait();
  const std::string text = err.Message();
  EXPECT_NE(text.find("video owner failed"), std::string::npos) << text;
  EXPECT_NE(text.find("files owner failed"), std::string::npos) << text;
  for (auto& o : {a, b, c}) {
    EXPECT_EQ(o->closes.load(), 1);
    EXPECT_TRUE(o->sawEndedContext.load());
  }
  EXPECT_ERROR(RegisterMediaScopeOwner(scoped, c, key), ErrMediaSignaling);  // closing has begun
}

// A handler of the server registers media work on the context it runs under;
// the channel's end closes it.
TEST(MediaScopeTest, ServerClosesTheChannelsScope) {
  ServedChannel ch;
  auto owner = std::make_shared<RecordingOwner>();
  const std::string streamID(32, 'b');
  ch.config.MediaSignal = [owner, streamID](
                              const base::Context& ctx, const ChannelKey& key,
                              const MediaSignalRequest&) -> base::Result<base::Bytes> {
    if (base::Error err = RegisterMediaScopeOwner(ctx, owner, key)) return base::Fail(err);
    return Bytes(R"({"stream_id":")" + streamID + R"(","kind":"video","state":"stopped"})");
  };
  ch.Start();
  EXPECT_ERROR(ch.server->WaitMedia(), ErrMediaScopeNotEnded);
  Message m = ASSERT_VALUE(ch.controller().Request(
      "m", MethodMediaSignal,
      Bytes(R"({"action":"stop","stream_id":")" + streamID + R"(","kind":"video"})")));
  EXPECT_EQ(m.ErrorCode, "");
  ch.server->Close();
  ch.End();
  ch.server->WaitOperations();
  EXPECT_ERROR(ch.server->WaitMedia(), base::Error());
  EXPECT_EQ(owner->closes.load(), 1);
  EXPECT_TRUE(owner->sawEndedContext.load());
}

}  // namespace
}  // namespace cspapplication
