#include "filebridge/internal/filetransfer/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/error_assert.h"

namespace filetransfer {
namespace {

const NameRules kWindows{"windows", true, 255};
const base::Context kBackground = base::Context::Background();

base::Result<std::vector<std::string>> Plan(std::vector<std::string> paths,
                                            const Decide& decide = nullptr) {
  return PlanDestinationNames(kBackground, paths, kWindows, decide);
}

// Answers with a script of decisions and records the questions.
struct ScriptedDecide {
  explicit ScriptedDecide(std::vector<Decision> script) : answers(std::move(script)) {}
  std::vector<Decision> answers;
  std::vector<Question> asked;
  Decide fn() {
    return [this](const base::Context&, const Question& q) -> base::Result<Decision> {
      asked.push_back(q);
      if (asked.size() > answers.size()) return base::Fail("no more answers");
      return answers[asked.size() - 1];
    };
  }
};

TEST(Plan, ValidNamesPassThroughAndFoldersResolveOnce) {
  auto got = ASSERT_VALUE(Plan({"Docs", "Docs/a.txt", "Docs/sub", "Docs/sub/b.txt", "c.txt"}));
  EXPECT_EQ(
      got, (std::vector<std::string>{"Docs", "Docs/a.txt", "Docs/sub", "Docs/sub/b.txt", "c.txt"}));
  // A child listed before its folder still shares the folder's destination.
  auto childFirst =
      ASSERT_VALUE(Plan({"x?/a", "x?"}, ScriptedDecide{{{"rename", "", false}}}.fn()));
  EXPECT_EQ(childFirst, (std::vector<std::string>{"x_/a", "x_"}));
}

TEST(Plan, WithoutADecisionFunctionEveryQuestionFailsThePlan) {
  EXPECT_EQ(Plan({"con.txt"}).error().Message(), "decision required: name: con.txt");
  auto collision = Plan({"Report.pdf", "report.PDF"});
  EXPECT_TRUE(base::Is(collision.error(), ErrDecisionRequired));
  EXPECT_EQ(collision.error().Message(), "decision required: name: report.PDF");
}

TEST(Plan, CollisionAsksWithTheKeepBothProposal) {
  ScriptedDecide decide{{{"rename", "", false}}};
  auto got = ASSERT_VALUE(Plan({"Report.pdf", "report.PDF"}, decide.fn()));
  EXPECT_EQ(got, (std::vector<std::string>{"Report.pdf", "report (2).PDF"}));
  ASSERT_EQ(decide.asked.size(), 1u);
  EXPECT_EQ(decide.asked[0].Kind, "name");
  EXPECT_EQ(decide.asked[0].Name, "report.PDF");
  EXPECT_EQ(decide.asked[0].Suggested, "report (2).PDF");
  EXPECT_EQ(decide.asked[0].Reason, kReasonCollision);
  EXPECT_EQ(decide.asked[0].Choices, (std::vector<std::string>{"rename", "skip", "cancel"}));
}

TEST(Plan, RenamesCountUpUntilFree) {
  ScriptedDecide decide{{{"rename", "", false}, {"rename", "", false}}};
  auto got = ASSERT_VALUE(Plan({"a.txt", "a (2).txt", "A.txt"}, decide.fn()));
  // The second attempt numbers the name the first rename gave.
  EXPECT_EQ(got[2], "A (2) (3).txt");
  ASSERT_EQ(decide.asked.size(), 2u);
  EXPECT_EQ(decide.asked[1].Name, "A.txt");
  EXPECT_EQ(decide.asked[1].Suggested, "A (2) (3).txt");
}

TEST(Plan, SkippedFolderSkipsItsFilesAndCancelEndsThePlan) {
  ScriptedDecide skip{{{"skip", "", false}}};
  auto got =
      ASSERT_VALUE(Plan({"Docs", "docs", "docs/a.txt", "docs/b/c", "Docs/a.txt"}, skip.fn()));
  EXPECT_EQ(got, (std::vector<std::string>{"Docs", "", "", "", "Docs/a.txt"}));
  EXPECT_EQ(skip.asked.size(), 1u);

  ScriptedDecide cancel{{{"cancel", "", false}}};
  EXPECT_RESULT_ERROR(Plan({"a", "A"}, cancel.fn()), base::ErrCanceled);
  ScriptedDecide invalid{{{"overwrite", "", false}}};
  EXPECT_RESULT_ERROR(Plan({"a", "A"}, invalid.fn()), ErrInvalidDecision);
}

TEST(Plan, RememberedAnswersTakeEachQuestionsOwnProposal) {
  ScriptedDecide decide{{{"rename", "", true}}};
  auto got = ASSERT_VALUE(Plan({"a:1", "b:2", "c|3"}, decide.fn()));
  EXPECT_EQ(got, (std::vector<std::string>{"a_1", "b_2", "c_3"}));
  EXPECT_EQ(decide.asked.size(), 1u);
}

TEST(Plan, InvalidRenamesAreAskedAgain) {
  ScriptedDecide decide{{{"rename", "still:bad", false}, {"rename", "", false}}};
  auto got = ASSERT_VALUE(Plan({"x*"}, decide.fn()));
  EXPECT_EQ(got[0], "still_bad");
  ASSERT_EQ(decide.asked.size(), 2u);
  EXPECT_EQ(decide.asked[1].Name, "x*");
  EXPECT_EQ(decide.asked[1].Suggested, "still_bad");
}

TEST(Plan, SourcePathRules) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", R"(invalid source path "")"},
      {"..", R"(invalid source path "..")"},
      {"a/../b", R"(invalid source path "a/../b")"},
      {".", R"(invalid source path ".")"},
      {"a/./b", R"(invalid source path "a/./b")"},
      {"/a", R"(invalid source path "/a")"},
      {"a/", R"(invalid source path "a/")"},
      {"a//b", R"(invalid source path "a//b")"},
      {std::string("a\0b", 3), R"(invalid source path "a\x00b")"},
  };
  for (const Case& c : cases) {
    auto got = Plan({"ok", c.path});
    ASSERT_FALSE(got) << c.message;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidSourcePath)) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Plan, SizeLimits) {
  EXPECT_RESULT_ERROR(Plan({}), ErrPlanSize);
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("f" + std::to_string(i));
  EXPECT_EQ(ASSERT_VALUE(Plan(paths)).size(), 1000u);
  paths.push_back("one more");
  EXPECT_RESULT_ERROR(Plan(paths), ErrPlanSize);
}

TEST(Plan, CollisionAttemptsEndAtOneThousand) {
  // Every rename answers the same taken name, so the attempt number climbs.
  Decide same = [](const base::Context&, const Question&) -> base::Result<Decision> {
    return Decision{"rename", "a", false};
  };
  EXPECT_RESULT_ERROR(Plan({"a", "A"}, same), ErrTooManyCollisions);
  std::vector<std::string> paths = {"ab", "AB"};
  const NameRules tiny{"windows", true, 3};
  auto none = PlanDestinationNames(kBackground, paths, tiny, same);
  EXPECT_RESULT_ERROR(none, ErrKeepBothDoesNotFit);
}

TEST(Plan, AnEndedContextEndsThePlan) {
  auto [ctx, cancel] = base::WithCancel(kBackground);
  cancel();
  std::vector<std::string> paths = {"a"};
  EXPECT_RESULT_ERROR(PlanDestinationNames(ctx, paths, kWindows, nullptr), base::ErrCanceled);
}

}  // namespace
}  // namespace filetransfer
