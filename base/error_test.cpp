#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

const Error kFixedA = Error::Fixed("fixed a");
const Error kFixedB = Error::Fixed("fixed a");  // same text, other identity
const FixedError kGlobalA{"global a"};
const FixedError kGlobalB{"global a"};  // same text, other identity

struct CodeError : ErrorDetail {
  explicit CodeError(int c) : code(c) {}
  int code;
  std::string Message() const override { return "code " + std::to_string(code); }
};

TEST(Error, IdentitySurvivesWrappingHidingAndJoining) {
  Error wrapped = Wrap(Wrap(kFixedA, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: fixed a");
  EXPECT_TRUE(Is(wrapped, kFixedA));
  EXPECT_FALSE(Is(wrapped, kFixedB));

  Error hidden = Error::Hiding("fixed text only", wrapped);
  EXPECT_EQ(hidden.Message(), "fixed text only");
  EXPECT_TRUE(Is(hidden, kFixedA));

  Error joined = Join({Error::New("x"), Error(), Wrap(kFixedB, "y")});
  EXPECT_EQ(joined.Message(), "x\ny: fixed a");
  EXPECT_TRUE(Is(joined, kFixedB));
  EXPECT_FALSE(Is(joined, kFixedA));
}

TEST(Error, NoErrorAndJoinEdges) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(kFixedA, Error()));
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  EXPECT_TRUE(Join({kFixedA}).SameAs(kFixedA));
}

TEST(Error, TypedDetailsFoundInChain) {
  Error typed = Error::Typed(std::make_shared<CodeError>(7));
  Error chain = Wrap(Join({Error::New("other"), typed}), "outer");
  const CodeError* found = As<CodeError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(typed.Message(), "code 7");
  EXPECT_EQ(As<CodeError>(kFixedA), nullptr);
}

TEST(Error, TypedWithCauseCountsAsTheCauseAndShowsOnlyItsDetail) {
  Error typed = Error::Typed(std::make_shared<CodeError>(9), kFixedA);
  EXPECT_EQ(typed.Message(), "code 9");
  EXPECT_TRUE(Is(Wrap(typed, "outer"), kFixedA));
  EXPECT_TRUE(typed.Cause().SameAs(kFixedA));
  ASSERT_NE(typed.OwnDetail(), nullptr);
  EXPECT_EQ(Wrap(typed, "outer").OwnDetail(), nullptr);
  EXPECT_EQ(As<CodeError>(Wrap(typed, "outer"))->code, 9);
}

TEST(FixedError, StandsForOneErrorWhereverItIsTaken) {
  const Error& first = kGlobalA;
  Error copied = kGlobalA;
  EXPECT_TRUE(first.SameAs(kGlobalA.error()));
  EXPECT_TRUE(copied.SameAs(first));
  EXPECT_EQ(&kGlobalA, &first);
  EXPECT_EQ(kGlobalA.Message(), "global a");
  EXPECT_EQ(kGlobalA.OwnText(), "global a");

  Error wrapped = Wrap(Error::Hiding("shown", Wrap(kGlobalA, "inner")), "outer");
  EXPECT_TRUE(Is(wrapped, kGlobalA));
  EXPECT_FALSE(Is(wrapped, kGlobalB));
  EXPECT_FALSE(Is(Join({Error::New("x"), kGlobalB}), kGlobalA));
  Result<int> failed = Fail(kGlobalB);
  EXPECT_TRUE(Is(failed.error(), kGlobalB));

  const Error* table[] = {&kGlobalA, &kGlobalB};
  EXPECT_TRUE(Is(wrapped, *table[0]));
  EXPECT_FALSE(table[0]->SameAs(*table[1]));
}

TEST(FixedError, ThreadsMeetingAnUnmadeValueAllSeeOneError) {
  static const FixedError raced{"raced"};
  constexpr int kThreads = 8;
  std::vector<const Error*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[i] = &raced;
    });
  }
  for (auto& t : threads) t.join();
  for (const Error* e : seen) EXPECT_EQ(e, seen[0]);
  EXPECT_EQ(seen[0]->Message(), "raced");
}

}  // namespace
}  // namespace base
