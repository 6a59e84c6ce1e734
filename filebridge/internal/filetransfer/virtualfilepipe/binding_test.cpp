#include "filebridge/internal/filetransfer/virtualfilepipe/binding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "filebridge/internal/filetransfer/virtualfilepipe/review.h"
#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace virtualfilepipe {
namespace {

// JSON builders for the fake service's scenarios.
std::string Entry(const std::string& path, bool directory, long long size = 0,
                  const std::string& metadata = "{}") {
  return R"({"path":")" + path + R"(","directory":)" + (directory ? "true" : "false") +
         R"(,"size":)" + std::to_string(size) + R"(,"metadata":)" + metadata + "}";
}

std::string List(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (const std::string& p : parts) out += (out.size() > 1 ? "," : "") + p;
  return out + "]";
}

std::string Offer(const std::string& id, const std::string& name, bool directory,
                  const std::string& sha = "auto") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","directory":)" +
         (directory ? "true" : "false") +
         (sha.empty() ? "" : R"(,"manifestSha256":")" + sha + "\"") +
         R"(,"size":0,"mode":0,"filteredFetch":false})";
}

std::string Offers(const std::string& remote) {
  return R"({"remoteAvailable":true,"remote":)" + remote + "}";
}

// A folder item "Docs" with `files` files f000.txt, ...
std::vector<std::string> Folder(int files) {
  std::vector<std::string> entries = {Entry(".", true)};
  for (int i = 0; i < files; ++i) {
    const std::string digits = std::to_string(i);
    entries.push_back(
        Entry("f" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits + ".txt",
              false, i));
  }
  return entries;
}

std::string Scenario(const std::string& offers, const std::string& items,
                     const std::string& review = "{}") {
  return R"({"offers":)" + offers + R"(,"items":)" + items + R"(,"review":)" + review + "}";
}

std::string OneItem(const std::string& offer, const std::string& id,
                    const std::vector<std::string>& entries) {
  return Scenario(List({Offers(offer)}), R"({")" + id + R"(":{"entries":)" + List(entries) + "}}");
}

class Service {
 public:
  explicit Service(const std::string& scenario) : peer_(scenario) {
    if (!peer_.Started()) return;
    auto api =
        OpenAPI(testkit::WriteConnectionFile(peer_.Dir(), peer_.URL(), std::string(64, 't'), 0600));
    if (api) api_ = *api;
  }
  bool Ready() const { return api_ != nullptr; }
  std::string Output() const { return peer_.Output(); }
  API& api() { return *api_; }
  base::Result<std::vector<Binding>> Bind(const base::Context& ctx = base::Context::Background()) {
    return BindOffer(ctx, *api_);
  }
  base::ClassicObject Counts() {
    auto got = api_->Call(base::Context::Background(), "local", "counts",
                          base::ClassicValue::Object({}), 0);
    return got && got->AsObject() ? *got->AsObject() : base::ClassicObject();
  }
  const std::string& Dir() const { return peer_.Dir(); }

 private:
  testkit::FileServicePeer peer_;
  std::shared_ptr<APIClient> api_;
};

#define START_SERVICE(service, scenario) \
  TESTKIT_REQUIRE_PYTHON3();             \
  Service service(scenario);             \
  ASSERT_TRUE(service.Ready()) << service.Output()

std::vector<double> ManifestOffsets(Service& service) {
  std::vector<double> out;
  const base::ClassicObject counts = service.Counts();
  for (const auto& call : *counts.Find("manifestCalls")->AsArray())
    out.push_back(call.AsObject()->Find("offset")->NumberOr(-1));
  return out;
}

TEST(BindOffer, PagesOfSixteen) {
  for (int files : {15, 16}) {
    START_SERVICE(service, OneItem(Offer("d1", "Docs", true), "d1", Folder(files)));
    auto bindings = ASSERT_VALUE(service.Bind());
    ASSERT_EQ(bindings.size(), std::size_t(files + 1));
    EXPECT_EQ(bindings[0].Description.Name, "Docs");
    EXPECT_EQ(bindings[0].Description.Attributes, 0x10u);
    EXPECT_EQ(bindings[1].Description.Name, "Docs\\f000.txt");
    EXPECT_EQ(bindings[1].Relative, "f000.txt");
    EXPECT_EQ(bindings[1].OfferID, "d1");
    EXPECT_EQ(bindings[1].TopName, "Docs");
    EXPECT_EQ(bindings[1].ApprovedNames->at("f000.txt"), "f000.txt");
    EXPECT_EQ(bindings[1].ApprovedNames->at("."), "Docs");
    EXPECT_TRUE(bindings[1].SkippedPaths->empty());
    EXPECT_EQ(bindings[1].ExpectedManifestSHA256, "");
    const std::vector<double> want =
        files == 15 ? std::vector<double>{0} : std::vector<double>{0, 16};
    EXPECT_EQ(ManifestOffsets(service), want) << files + 1 << " entries";
  }
}

TEST(BindOffer, PageRules) {
  const std::string root = Entry(".", true);
  struct Case {
    const char* what;
    std::string pages;
  } cases[] = {
      {"next equals offset", R"({"0":{"offerId":"d1","entries":[],"total":1,"next":0}})"},
      {"next above total",
       R"({"0":{"offerId":"d1","entries":[)" + root + R"(],"total":1,"next":2}})"},
      {"another offer's page",
       R"({"0":{"offerId":"d2","entries":[)" + root + R"(],"total":1,"next":1}})"},
      {"empty total", R"({"0":{"offerId":"d1","entries":[],"total":0,"next":0}})"},
      {"wrong entry count", R"({"0":{"offerId":"d1","entries":[)" + root + "," + Entry("a", false) +
                                R"(],"total":3,"next":1}})"},
      {"second page going back", R"({"0":{"offerId":"d1","entries":[)" + root +
                                     R"(],"total":3,"next":1},)" +
                                     R"("1":{"offerId":"d1","entries":[],"total":3,"next":1}})"},
  };
  for (const Case& c : cases) {
    START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true, ""))}),
                                    R"({"d1":{"pages":)" + c.pages + "}}"));
    EXPECT_RESULT_ERROR(service.Bind(), ErrInvalidPage) << c.what;
  }
}

TEST(BindOffer, PathRules) {
  const std::string root = Entry(".", true);
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> entries;
    base::Error want;
  } cases[] = {
      {"doubled slash", "Docs", {root, Entry("a//b", false)}, ErrInvalidRelativePath},
      {"dot segment", "Docs", {root, Entry("a/./b", false)}, ErrInvalidRelativePath},
      {"trailing slash", "Docs", {root, Entry("a/", true)}, ErrInvalidRelativePath},
      {"leading slash", "Docs", {root, Entry("/a", false)}, ErrInvalidRelativePath},
      {"inner dot-dot", "Docs", {root, Entry("a/../b", false)}, ErrInvalidRelativePath},
      {"dot-dot", "Docs", {root, Entry("..", false)}, ErrInvalidComponent},
      {"item named dot-dot", "..", {root}, ErrInvalidComponent},
      {"item without a name", "", {root}, ErrInvalidComponent},
      {"no root first", "Docs", {Entry("a", false), root}, ErrNoRoot},
      {"second root", "Docs", {root, Entry(".", true)}, ErrDuplicateRoot},
      {"root of a file item is a folder", "Docs", {Entry(".", false)}, ErrInvalidRoot},
      {"empty path", "Docs", {root, Entry("", false)}, ErrInvalidRoot},
      {"negative size", "Docs", {root, Entry("a", false, -1)}, ErrNegativeSize},
  };
  for (const Case& c : cases) {
    START_SERVICE(service, OneItem(Offer("d1", c.name, true, ""), "d1", c.entries));
    EXPECT_RESULT_ERROR(service.Bind(), c.want) << c.what;
  }
}

TEST(BindOffer, SingleFileItemAttributesAndTimes) {
  const std::string meta =
      R"({"created":"1601-01-01T00:00:00Z","accessed":"1600-12-31T23:59:59Z",)"
      R"("modified":"2024-05-01T12:30:00.1234567+02:00","hidden":true,"readOnly":true})";
  START_SERVICE(service,
                OneItem(Offer("f1", "report.pdf", false), "f1", {Entry(".", false, 5, meta)}));
  auto bindings = ASSERT_VALUE(service.Bind());
  ASSERT_EQ(bindings.size(), 1u);
  const Description& d = bindings[0].Description;
  EXPECT_EQ(d.Name, "report.pdf");
  EXPECT_EQ(d.Size, 5u);
  EXPECT_EQ(d.Attributes, 0x3u);
  EXPECT_EQ(d.Created, 0u);   // the epoch of file times itself
  EXPECT_EQ(d.Accessed, 0u);  // before it
  // 2024-05-01T10:30:00.1234567Z: (1714559400 + 11644473600) * 10^7 + 1234567
  EXPECT_EQ(d.Modified, 133590330001234567ull);
  EXPECT_EQ(bindings[0].Relative, ".");

  START_SERVICE(plain, OneItem(Offer("d1", "Docs", true), "d1",
                               {Entry(".", true, 0, R"({"hidden":true})"), Entry("a", false),
                                Entry("sub", true)}));
  auto attributes = ASSERT_VALUE(plain.Bind());
  EXPECT_EQ(attributes[0].Description.Attributes, 0x12u);
  EXPECT_EQ(attributes[1].Description.Attributes, 0x80u);
  EXPECT_EQ(attributes[2].Description.Attributes, 0x10u);
}

TEST(BindOffer, FingerprintOfTheServicesEncoder) {
  const std::string meta =
      R"({"created":"2024-05-01T12:30:00+02:00","accessed":"2024-05-01T12:30:00.5Z",)"
      R"("modified":"2024-05-01T12:30:00.123456789-05:00","mode":420})";
  const std::vector<std::string> entries = {Entry(".", true),
                                            Entry("a <b> & c\u2028d.txt", false, 3, meta),
                                            Entry("unset times", false, 4)};
  // "<" and ">" are no Windows names: the review renames the entry, which
  // keeps its place in the fingerprint under the service's name.
  const std::string review = R"({"names":["Docs","Docs/a _b_ & c d.txt","Docs/unset times"]})";
  START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                  R"({"d1":{"entries":)" + List(entries) + "}}", review));
  auto bindings = ASSERT_VALUE(service.Bind());
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[1].Description.Name, "Docs\\a _b_ & c\u2028d.txt");
  EXPECT_EQ(bindings[1].Relative, "a <b> & c\u2028d.txt");

  // The same offer whose fingerprint the service made of other entries.
  std::vector<std::string> other = entries;
  other[2] = Entry("unset times", false, 5);
  START_SERVICE(changed, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                  R"({"d1":{"entries":)" + List(entries) +
                                      R"(,"fingerprintEntries":)" + List(other) + "}}"));
  EXPECT_RESULT_ERROR(changed.Bind(), ErrManifestDiffers);
}

TEST(BindOffer, ItemsBindInOrderAndShareNoDestination) {
  const std::string multi = R"({"id":"top","name":"","directory":false,"items":[)" +
                            Offer("i1", "a.txt", false) + "," + Offer("i2", "B", true) + "]}";
  START_SERVICE(service,
                Scenario(List({Offers(multi)}), R"({"i1":{"entries":[)" + Entry(".", false, 1) +
                                                    R"(]},"i2":{"entries":[)" + Entry(".", true) +
                                                    "," + Entry("c", false) + "]}}"));
  auto bindings = ASSERT_VALUE(service.Bind());
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[0].Description.Name, "a.txt");
  EXPECT_EQ(bindings[2].Description.Name, "B\\c");
  EXPECT_EQ(bindings[2].OfferID, "i2");
  EXPECT_NE(bindings[0].ApprovedNames, bindings[1].ApprovedNames);

  // Two items of one name resolve to one destination: refused.
  const std::string twins = R"({"id":"top","name":"","directory":false,"items":[)" +
                            Offer("i1", "x", false) + "," + Offer("i2", "x", false) + "]}";
  START_SERVICE(same, Scenario(List({Offers(twins)}), R"({"i1":{"entries":[)" + Entry(".", false) +
                                                          R"(]},"i2":{"entries":[)" +
                                                          Entry(".", false) + "]}}"));
  auto collided = same.Bind();
  ASSERT_FALSE(collided);
  EXPECT_TRUE(base::Is(collided.error(), ErrDestinationCollision));
  EXPECT_EQ(collided.error().Message(), "Windows-Zielnamen kollidieren: \"x\"");
}

TEST(BindOffer, ReviewReadyAfterThreePollsIsPlannedAgain) {
  const std::vector<std::string> entries = {Entry(".", true), Entry("a.txt", false),
                                            Entry("A.TXT", false)};
  const std::string review = R"({"readyAfter":3,"names":["Docs","Docs/a.txt","Docs/A (2).TXT"]})";
  START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                  R"({"d1":{"entries":)" + List(entries) + "}}", review));
  auto bindings = ASSERT_VALUE(service.Bind());
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[2].Description.Name, "Docs\\A (2).TXT");
  EXPECT_EQ(bindings[2].ApprovedNames->at("A.TXT"), "A (2).TXT");
  auto counts = service.Counts();
  EXPECT_EQ(counts.Find("polls")->AsObject()->Find("job-1")->NumberOr(), 3);
  const auto& asked = *counts.Find("reviews")->AsArray();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].AsObject()->Find("offerID")->StringOr(), "d1");
  EXPECT_EQ(ASSERT_VALUE(base::WriteClassicJSON(*asked[0].AsObject()->Find("paths"))),
            R"(["Docs","Docs/a.txt","Docs/A.TXT"])");
  EXPECT_TRUE(counts.Find("cancels")->AsArray()->empty());
}

TEST(BindOffer, NamesThatNeedNoDecisionNeverReachTheReview) {
  START_SERVICE(service, OneItem(Offer("d1", "Docs", true), "d1", Folder(3)));
  ASSERT_VALUE(service.Bind());
  EXPECT_TRUE(service.Counts().Find("reviews")->AsArray()->empty());
}

TEST(BindOffer, ReviewSkippingAFolderDropsItsSubtreeFromTheExpectedFingerprint) {
  const std::vector<std::string> entries = {Entry(".", true),        Entry("con.txt", false, 1),
                                            Entry("sub", true),      Entry("sub/x", false, 2),
                                            Entry("sub/y/z", false), Entry("subway", false, 3)};
  const std::string review = R"({"names":["Docs","Docs/_con.txt","","","","Docs/subway"]})";
  START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                  R"({"d1":{"entries":)" + List(entries) + "}}", review));
  auto bindings = ASSERT_VALUE(service.Bind());
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[1].Description.Name, "Docs\\_con.txt");
  EXPECT_EQ(bindings[2].Description.Name, "Docs\\subway");
  EXPECT_EQ(*bindings[0].SkippedPaths, (std::vector<std::string>{"sub", "sub/x", "sub/y/z"}));
  EXPECT_EQ(bindings[0].ApprovedNames->count("sub"), 0u);

  // The service's own encoder over the manifest without the subtree.
  const std::string reduced = service.Dir() + "/reduced.json";
  std::ofstream(reduced) << List({entries[0], entries[1], entries[5]});
  auto lines =
      testkit::RunPythonLines(std::string(QS_SOURCE_ROOT) +
                              "/testkit/testdata/file_service_peer.py fingerprint " + reduced);
  ASSERT_EQ(lines["exit"], "0");
  EXPECT_EQ(bindings[0].ExpectedManifestSHA256, lines.begin()->first);
  EXPECT_EQ(bindings[2].ExpectedManifestSHA256, lines.begin()->first);
}

TEST(BindOffer, ReviewAnswersThatAreNotAValidPlan) {
  const std::vector<std::string> entries = {Entry(".", true), Entry("a?", false),
                                            Entry("b", false)};
  struct Case {
    const char* what;
    std::string review;
    std::string message;
  } cases[] = {
      {"wrong length", R"({"names":["Docs","Docs/a_"]})",
       "Windows name review returned wrong entry count"},
      {"invalid name", R"({"names":["Docs","Docs/a:","Docs/b"]})",
       "Windows name review returned invalid path: decision required: name: a:"},
      {"colliding names", R"({"names":["Docs","Docs/B","Docs/b"]})",
       "Windows name review returned invalid path: decision required: name: b"},
      {"every entry skipped", R"({"names":["","",""]})",
       "alle Windows-Zielnamen wurden übersprungen"},
      {"the review's own failure", R"({"names":[],"error":"  abgebrochen "})", "  abgebrochen "},
  };
  for (const Case& c : cases) {
    START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                    R"({"d1":{"entries":)" + List(entries) + "}}", c.review));
    auto got = service.Bind();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.message) << c.what;
  }
}

TEST(BindOffer, AReviewLeftUnfinishedIsCancelled) {
  const std::vector<std::string> entries = {Entry(".", true), Entry("a?", false)};
  START_SERVICE(service, Scenario(List({Offers(Offer("d1", "Docs", true))}),
                                  R"({"d1":{"entries":)" + List(entries) + "}}",
                                  R"({"readyAfter":1000000})"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the first poll has reached the service.
    for (;;) {
      auto counts = service.Counts();
      const base::ClassicValue* polls = counts.Find("polls");
      if (polls == nullptr || polls->AsObject() == nullptr) break;
      if (const base::ClassicValue* n = polls->AsObject()->Find("job-1"); n && n->NumberOr() >= 1)
        break;
    }
    cancel();
  });
  auto got = service.Bind(ctx);
  canceller.join();
  // The cancel may meet the poll still under way ("POST ...: context
  // canceled") or the wait for the next one (the bare context error).
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  auto cancels = *service.Counts().Find("cancels")->AsArray();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].StringOr(), "job-1");
}

TEST(BindOffer, TheOfferMustStayTheSameAndActive) {
  const std::string entries = R"({"d1":{"entries":[)" + Entry(".", false) +
                              "]},\"d2\":{\"entries\":[" + Entry(".", false) + "]}}";
  START_SERVICE(
      replaced,
      Scenario(List({Offers(Offer("d1", "a", false)), Offers(Offer("d2", "a", false))}), entries));
  EXPECT_RESULT_ERROR(replaced.Bind(), ErrOfferChanged);
  START_SERVICE(
      gone,
      Scenario(List({Offers(Offer("d1", "a", false)), R"({"remoteAvailable":false})"}), entries));
  EXPECT_RESULT_ERROR(gone.Bind(), ErrOfferChanged);
  START_SERVICE(none, Scenario(List({R"({"remoteAvailable":false})"}), entries));
  EXPECT_RESULT_ERROR(none.Bind(), ErrNoOffer);
}

TEST(BindOffer, EntryAndPathLimits) {
  START_SERVICE(thousand, OneItem(Offer("d1", "Docs", true), "d1", Folder(999)));
  auto bindings = ASSERT_VALUE(thousand.Bind());
  EXPECT_EQ(bindings.size(), 1000u);
  START_SERVICE(more, OneItem(Offer("d1", "Docs", true), "d1", Folder(1000)));
  auto refused = more.Bind();
  EXPECT_RESULT_ERROR(refused, ErrTooManyEntries);
  EXPECT_EQ(ErrTooManyEntries.Message(), "Windows-OLE-Angebot enthält mehr als 1000 Einträge");

  const std::string folder(200, 'd');
  const std::string file(58, 'f');
  START_SERVICE(fits,
                OneItem(Offer("d1", folder, true), "d1", {Entry(".", true), Entry(file, false)}));
  EXPECT_TRUE(fits.Bind());  // 200 + 1 + 58 = 259 characters
  START_SERVICE(longer, OneItem(Offer("d1", folder, true), "d1",
                                {Entry(".", true), Entry(file + "\u00e9", false)}));
  auto tooLong = longer.Bind();
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::Is(tooLong.error(), ErrShellPathTooLong));
  EXPECT_EQ(tooLong.error().Message(), "Windows-Zielpfad \"" + folder + "\\\\" + file +
                                           "\u00e9\" überschreitet die Shell-Grenze");
}

TEST(Filetime, Bounds) {
  auto at = [](const char* text) { return toFiletime(*filetransfer::ParseRFC3339(text)); };
  EXPECT_EQ(toFiletime(filetransfer::Time{}), 0u);
  EXPECT_EQ(at("1601-01-01T00:00:00.0000001Z"), 1u);
  EXPECT_EQ(at("1601-01-01T01:00:00+01:00"), 0u);
  EXPECT_EQ(at("1601-01-01T00:59:59+01:00"), 0u);  // before 1601 in UTC
  EXPECT_EQ(at("1970-01-01T00:00:00.00000019Z"), 116444736000000001ull);
  EXPECT_EQ(at("9999-12-31T23:59:59.9999999Z"), 2650467743999999999ull);
}

}  // namespace
}  // namespace virtualfilepipe
