#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "testkit/error_assert.h"
#include "testkit/fake_console_access.h"
#include "testkit/fake_product_console.h"

namespace productconsole {
namespace {

class LocalKeysTest : public testing::Test {
 protected:
  std::shared_ptr<testkit::FakeNativeControlTarget> Target(bool ready) {
    auto t = std::make_shared<testkit::FakeNativeControlTarget>();
    t->ready = ready;
    console_->registerNativeControl(t);
    return t;
  }

  base::CancelableContext run_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<testkit::FakeConsoleWriter> writer_ =
      std::make_shared<testkit::FakeConsoleWriter>();
  std::shared_ptr<productConsole> console_ =
      productConsole::New({run_.ctx, run_.cancel, writer_, nullptr, nullptr, nullptr, true});
};

TEST_F(LocalKeysTest, OneReadyCoreGetsTheKeyAndItsErrorComesBack) {
  auto idle = Target(false);
  auto core = Target(true);
  const base::Error refusal = base::Error::Fixed("core refused the key");
  core->answer = refusal;
  EXPECT_TRUE(testkit::IsError(console_->localControl(run_.ctx, "C"), refusal));
  core->answer = base::Error();
  EXPECT_FALSE(console_->localControl(run_.ctx, "CTRL-C"));
  EXPECT_EQ(core->Keys(), (std::vector<std::string>{"C", "CTRL-C"}));
  EXPECT_TRUE(idle->Keys().empty());
  EXPECT_TRUE(writer_->Text().empty());
}

TEST_F(LocalKeysTest, TwoReadyCoresAreAmbiguous) {
  auto a = Target(true);
  auto b = Target(true);
  for (std::string_view key : {"1", "H", "C", "R"}) {
    EXPECT_TRUE(testkit::IsError(console_->localControl(run_.ctx, key), ErrLocalCoreUnavailable))
        << key;
  }
  EXPECT_TRUE(a->Keys().empty());
  EXPECT_TRUE(b->Keys().empty());
  console_->unregisterNativeControl(b.get());
  EXPECT_FALSE(console_->localControl(run_.ctx, "R"));
  EXPECT_EQ(a->Keys(), (std::vector<std::string>{"R"}));
}

TEST_F(LocalKeysTest, AnswersWithoutACore) {
  auto departed = Target(true);
  departed.reset();  // a caller that went away takes no keys
  EXPECT_FALSE(console_->localControl(run_.ctx, "1"));
  EXPECT_EQ(writer_->Text().back(),
            "Gewünschte Detailstufe: 1 (noch nicht von einem aktiven Kern bestätigt).\n");
  EXPECT_FALSE(console_->localControl(run_.ctx, "H"));
  EXPECT_EQ(writer_->Text().back(),
            "Lokale Bedienung: I Status; V Code / Kennwort; M Details; L direktes LAN; P neue "
            "Verbindungen parken; C Kalibrierung; H Hilfe; Q / Strg-C beenden.\n0 / 1 / 2 "
            "gewünschte Detailstufe. R Wiederherstellung; A / Y / D / O / F / X Sitzungsrechte; N "
            "Internetfreigabe; U Update benötigen den passenden aktiven Kern.\n");
  std::size_t lines = writer_->Text().size();
  for (std::string_view key : {"q", "Q", "CTRL-C", "C", "h", "Z", ""}) {
    EXPECT_TRUE(testkit::IsError(console_->localControl(run_.ctx, key), ErrLocalCoreUnavailable))
        << key;
  }
  EXPECT_EQ(writer_->Text().size(), lines);
  run_.cancel();
  EXPECT_TRUE(testkit::IsError(console_->localControl(run_.ctx, "1"), ErrLocalCoreUnavailable));
}

}  // namespace
}  // namespace productconsole
