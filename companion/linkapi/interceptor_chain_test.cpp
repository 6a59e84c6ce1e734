#include "companion/linkapi/interceptor_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/linkapi/service_testing.h"
#include "testkit/error_assert.h"

namespace linkapi {
namespace {

// One link of a chain that writes down what it was asked.
class link final : public OperationInterceptor,
                   public ResponseDeliveryPreparer,
                   public ChannelLifecycleObserver {
 public:
  link(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  bool claims = false;
  enum class Prepare { kNothing, kCommit, kFail } prepare = Prepare::kNothing;

  InterceptResult Intercept(const base::Context&, const Call&, SystemTime,
                            const CallDeadline&) override {
    log_->push_back("intercept " + name_);
    InterceptResult r;
    r.Claimed = claims;
    r.Result.State = "completed";
    r.Result.Result = "{\"by\":\"" + name_ + "\"}";
    return r;
  }
  base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, const Call&, std::string_view) override {
    log_->push_back("prepare " + name_);
    if (prepare == Prepare::kFail) return base::Fail("prepare " + name_ + " failed");
    if (prepare == Prepare::kNothing) return std::unique_ptr<ResponseDeliveryCommit>();
    return std::unique_ptr<ResponseDeliveryCommit>(std::make_unique<commit>(name_, log_));
  }
  void ChannelClosed(const ApplicationBinding&) override { log_->push_back("closed " + name_); }

 private:
  struct commit final : ResponseDeliveryCommit {
    commit(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    std::string name;
    std::vector<std::string>* log;
    void Abort() override { log->push_back("abort " + name); }
    base::Error Commit() override {
      log->push_back("commit " + name);
      return {};
    }
  };
  std::string name_;
  std::vector<std::string>* log_;
};

// An interceptor with only the first face.
class plain final : public OperationInterceptor {
 public:
  InterceptResult Intercept(const base::Context&, const Call&, SystemTime,
                            const CallDeadline&) override {
    return {};
  }
};

struct chainFixture {
  std::vector<std::string> log;
  std::shared_ptr<link> a = std::make_shared<link>("a", &log);
  std::shared_ptr<link> b = std::make_shared<link>("b", &log);
  std::shared_ptr<link> c = std::make_shared<link>("c", &log);
  std::shared_ptr<InterceptorChain> chain() {
    auto made = NewInterceptorChain({a, nullptr, b, std::make_shared<plain>(), c});
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  InterceptResult intercept() {
    return chain()->Intercept(base::Context::Background(),
                              ServiceFixture::call("companion_exec_read"), SystemTime{},
                              CallDeadline{});
  }
};

TEST(InterceptorChain, EmptyIsRefused) {
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(NewInterceptorChain({})), ErrInterceptorChainEmpty));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewInterceptorChain({nullptr, nullptr})),
                               ErrInterceptorChainEmpty));
}

TEST(InterceptorChain, OneEntryBehavesLikeIt) {
  std::vector<std::string> log;
  auto a = std::make_shared<link>("a", &log);
  a->claims = true;
  auto chain = NewInterceptorChain({nullptr, a});
  ASSERT_TRUE(chain) << chain.error();
  InterceptResult r = (*chain)->Intercept(base::Context::Background(), ServiceFixture::call("x"),
                                          SystemTime{}, CallDeadline{});
  EXPECT_TRUE(r.Claimed);
  EXPECT_EQ(r.Result.Result, R"({"by":"a"})");
}

TEST(InterceptorChain, Claims) {
  {
    chainFixture f;
    InterceptResult r = f.intercept();
    EXPECT_FALSE(r.Claimed);
    EXPECT_EQ(f.log, (std::vector<std::string>{"intercept a", "intercept b", "intercept c"}));
  }
  {
    // The first claim is kept; the others are still asked.
    chainFixture f;
    f.a->claims = true;
    InterceptResult r = f.intercept();
    EXPECT_TRUE(r.Claimed);
    EXPECT_EQ(r.Result.Result, R"({"by":"a"})");
    EXPECT_EQ(f.log, (std::vector<std::string>{"intercept a", "intercept b", "intercept c"}));
  }
  {
    // Two claims: a conflict, and the third is never asked. The first
    // claimant may have acted, so the outcome is unknown.
    chainFixture f;
    f.a->claims = true;
    f.b->claims = true;
    InterceptResult r = f.intercept();
    EXPECT_TRUE(r.Claimed);
    EXPECT_EQ(r.Result.State, "failed");
    ASSERT_TRUE(r.Result.Error);
    EXPECT_EQ(r.Result.Error->Code, "INTERCEPT_CONFLICT");
    EXPECT_EQ(r.Result.Error->Message, "Operation ownership is ambiguous.");
    EXPECT_EQ(r.Result.Error->Effect, "unknown");
    EXPECT_FALSE(r.Result.Error->Retryable);
    EXPECT_TRUE(r.Result.RequestID.empty());
    EXPECT_EQ(f.log, (std::vector<std::string>{"intercept a", "intercept b"}));
  }
}

TEST(InterceptorChain, ConflictThroughTheService) {
  // For an ordinary operation the conflict reaches the agent as it is; for an
  // endpoint operation the result check puts its declared code in its place.
  for (std::string op : {"companion_exec_read", "endpoint_catalog_snapshot"}) {
    SCOPED_TRACE(op);
    ServiceFixture f;
    chainFixture c;
    c.a->claims = true;
    c.b->claims = true;
    ServiceConfig config = f.config("companion", {"companion.exec", "endpoint.catalog.read"});
    config.Interceptor = c.chain();
    auto s = f.build(config);
    Result r = s->Call(base::Context::Background(), ServiceFixture::call(op));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.RequestID, "req-1");
    ASSERT_TRUE(r.Context);
    if (op == "companion_exec_read") {
      EXPECT_EQ(r.Error->Code, "INTERCEPT_CONFLICT");
      EXPECT_EQ(r.Error->Effect, "unknown");
    } else {
      EXPECT_EQ(r.Error->Code, "ENDPOINT_CONTEXT_UNAVAILABLE");
      EXPECT_EQ(r.Error->Message, "Endpoint catalog operation did not complete.");
      EXPECT_EQ(r.Error->Effect, "not_executed");
    }
  }
}

TEST(InterceptorChain, ResponseDelivery) {
  auto prepare = [](chainFixture& f) {
    return f.chain()->PrepareResponseDelivery(base::Context::Background(),
                                              ServiceFixture::call("x"), "{}");
  };
  {
    chainFixture f;
    auto r = prepare(f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  {
    chainFixture f;
    f.b->prepare = link::Prepare::kCommit;
    auto r = prepare(f);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_FALSE((*r)->Commit());
    EXPECT_EQ(f.log, (std::vector<std::string>{"prepare a", "prepare b", "prepare c", "commit b"}));
  }
  {
    // Two commits: both aborted, the earlier first.
    chainFixture f;
    f.a->prepare = link::Prepare::kCommit;
    f.c->prepare = link::Prepare::kCommit;
    auto r = prepare(f);
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(r), ErrMultipleResponseDeliveryAuthorities));
    EXPECT_EQ(f.log, (std::vector<std::string>{"prepare a", "prepare b", "prepare c", "abort a",
                                               "abort c"}));
  }
  {
    // A failure after a commit aborts that commit and is returned unchanged.
    chainFixture f;
    f.a->prepare = link::Prepare::kCommit;
    f.b->prepare = link::Prepare::kFail;
    auto r = prepare(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "prepare b failed");
    EXPECT_EQ(f.log, (std::vector<std::string>{"prepare a", "prepare b", "abort a"}));
  }
}

TEST(InterceptorChain, ChannelClosedReachesEveryObserver) {
  chainFixture f;
  f.chain()->ChannelClosed(ApplicationBinding{});
  EXPECT_EQ(f.log, (std::vector<std::string>{"closed a", "closed b", "closed c"}));
}

}  // namespace
}  // namespace linkapi
