#include "companion/cspcurlhttp/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "base/encoding.h"
#include "testkit/error_assert.h"

namespace cspcurlhttp {
namespace {

rawendpoint::Request With(std::vector<std::pair<std::string, std::string>> fields,
                          std::string method = "GET", std::string target = "/v1/discovery") {
  rawendpoint::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.fields = std::move(fields);
  return r;
}

TEST(SecurityHeaders, ReplaceEarlierValuesOfAnyCase) {
  rawendpoint::Response r;
  r.fields = {{"cache-control", "max-age=60"}, {"Content-Type", "text/plain"}, {"PRAGMA", "x"}};
  SecurityHeaders(r);
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"Content-Type", "text/plain"},
                          {"Cache-Control", "no-store"},
                          {"Pragma", "no-cache"},
                          {"X-Content-Type-Options", "nosniff"}}));
  auto e = ErrorReply(404, "404 page not found");
  EXPECT_EQ(e.status, 404u);
  EXPECT_EQ(e.body, "404 page not found\n");
  EXPECT_EQ(e.fields.front(),
            (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(e.fields.size(), 4u);
}

TEST(ExactJSONContentType, OnlyTheSixteenBytesInTheFirstValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool exact;
  } cases[] = {
      {{{"Content-Type", "application/json"}}, true},
      {{{"content-type", "application/json"}}, true},
      {{{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, true},
      {{{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}, false},
      {{{"Content-Type", "application/json; charset=utf-8"}}, false},
      {{{"Content-Type", "Application/JSON"}}, false},
      {{{"Content-Type", " application/json"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExactJSONContentType(With(c.fields)), c.exact);
}

TEST(EmptyRequestBody, NoCodingNoLengthNoBytes) {
  EXPECT_TRUE(EmptyRequestBody(With({})));
  EXPECT_TRUE(EmptyRequestBody(With({{"Content-Length", "0"}})));
  EXPECT_FALSE(EmptyRequestBody(With({{"Content-Length", "1"}})));
  EXPECT_FALSE(EmptyRequestBody(With({{"Transfer-Encoding", "chunked"}})));
  auto withBody = With({{"Content-Length", "1"}});
  withBody.body = "x";
  EXPECT_FALSE(EmptyRequestBody(withBody));
}

// A body of `size` bytes handed out in pieces of at most 1000, counting
// what was taken; `failAfter` bytes in, it fails instead.
class CountedBody final : public base::Reader {
 public:
  CountedBody(std::size_t size, std::size_t failAfter = SIZE_MAX)
      : size_(size), failAfter_(failAfter) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (given >= failAfter_) return {0, base::ErrUnexpectedEOF};
    if (given == size_) return {0, base::ErrEOF};
    std::size_t n = std::min({buf.size(), size_ - given, std::size_t(1000)});
    std::fill_n(buf.data(), n, std::uint8_t('b'));
    given += n;
    return {std::int64_t(n), {}};
  }
  std::size_t given = 0;

 private:
  std::size_t size_, failAfter_;
};

TEST(ReadBounded, OneToLimitBytesReadingAtMostOneByteMore) {
  struct Case {
    std::size_t size, limit;
    base::Error want;
    std::size_t failAfter = SIZE_MAX;
  } cases[] = {
      {16384, kRedeemBodyLimit, {}},
      {16385, kRedeemBodyLimit, ErrBodyRejected},
      {60000, kCallBodyLimit, {}},
      {60001, kCallBodyLimit, ErrBodyRejected},
      {10 << 20, kCallBodyLimit, ErrBodyRejected},  // a body of 10 MiB is not read beyond the bound
      {0, kCallBodyLimit, ErrBodyRejected},
      {1, 0, ErrBodyUnavailable},
      {1, 1, {}},
      {5000, kCallBodyLimit, ErrBodyRejected, 3000},  // the connection ends inside the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.limit));
    CountedBody body(c.size, c.failAfter);
    auto read = ReadBounded(&body, c.limit);
    EXPECT_LE(body.given, c.limit + 1);
    if (c.want) {
      EXPECT_ERROR(testkit::ErrorOf(read), c.want);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, std::string(c.size, 'b'));
    }
  }
  EXPECT_ERROR(testkit::ErrorOf(ReadBounded(nullptr, kCallBodyLimit)), ErrBodyUnavailable);
}

TEST(SplitTarget, DecodedPathAndRawQueryApart) {
  struct Case {
    std::string target, path, query;
    bool hasQuery;
  } cases[] = {
      {"/v1/discovery", "/v1/discovery", "", false},
      {"/v1/discovery?", "/v1/discovery", "", true},
      {"/v1/discovery?a=%41", "/v1/discovery", "a=%41", true},
      {"/v1/%64iscovery", "/v1/discovery", "", false},
      {"/v1/catalogs/a%2Fb", "/v1/catalogs/a/b", "", false},
      // The absolute form routes as its path; its host is not looked at.
      {"https://curl.test:8443/v1/discovery", "/v1/discovery", "", false},
      {"HTTP://[::1]:8443/v1/%64iscovery?a=1", "/v1/discovery", "a=1", true},
      {"https://curl.test", "/", "", false},
      {"https://curl.test?x", "/", "x", true},
  };
  for (const auto& c : cases) {
    auto t = SplitTarget(c.target);
    ASSERT_TRUE(t) << c.target << ": " << t.error();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
  }
  for (std::string bad :
       {"v1/discovery", "*", "h:443", "ftp://h/v1", "http:/h/v1", "http:///v1", "https://user@h/v1",
        "https://h#x/v1", "https://:443/v1", "/a%", "/a%4", "/a%zz", "/a%00", "https://h/a%00"})
    EXPECT_ERROR(testkit::ErrorOf(SplitTarget(bad)), ErrTargetRejected) << bad;
}

TEST(BearerToken, TheGrammarOfTheOneAuthorizationLine) {
  std::string token = base::EncodeBase64url(base::AsBytes(std::string_view("{\"version\":1}")));
  auto ok = BearerToken(With({{"Authorization", "QS-Curl " + token}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "{\"version\":1}");
  EXPECT_TRUE(BearerToken(With({{"authorization", "QS-Curl " + token}})));
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {{"Authorization", "QS-Curl " + token}, {"Authorization", "QS-Curl " + token}},
      {{"Authorization", "QS-Curl " + token}, {"authorization", ""}},
      {{"Authorization", "qs-curl " + token}},
      {{"Authorization", "QS-Curl  " + token}},
      {{"Authorization", "QS-Curl " + token + " "}},
      {{"Authorization", "QS-Curl " + token + "="}},
      {{"Authorization", "QS-Curl a+b/"}},
      {{"Authorization", "QS-Curl "}},
      {{"Authorization", "QS-Curl"}},
      {{"Authorization", "QS-Curl a\tb"}},
      {{"Authorization", "QS-Curl " + std::string(kTokenLimit + 1, 'A')}},
  };
  for (const auto& fields : refused)
    EXPECT_ERROR(testkit::ErrorOf(BearerToken(With(fields))), ErrBearerUnavailable)
        << (fields.empty() ? "" : fields.back().second.substr(0, 40));
  // A token of exactly the limit passes the grammar (16384 characters decode
  // to 12288 bytes).
  EXPECT_TRUE(BearerToken(With({{"Authorization", "QS-Curl " + std::string(kTokenLimit, 'A')}})));
}

TEST(RouteRequest, ExactMethodAndDecodedPathFirstMatchWins) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> fields;
    Route route;
    std::string catalogID;
  } cases[] = {
      {"POST", "/v1/curl/redeem", {}, Route::kRedeem, ""},
      {"GET", "/v1/curl/redeem", {}, Route::kNotFound, ""},
      {"GET", "/v1/discovery", {}, Route::kDiscovery, ""},
      {"GET", "/v1/%64iscovery?x", {}, Route::kDiscovery, ""},
      {"HEAD", "/v1/discovery", {}, Route::kNotFound, ""},
      {"POST", "/v1/discovery", {}, Route::kNotFound, ""},
      {"get", "/v1/discovery", {}, Route::kNotFound, ""},
      {"GET", "/v1/discovery/", {}, Route::kNotFound, ""},
      {"GET", "/v1/catalogs/", {}, Route::kNotFound, ""},
      {"GET", "/v1/catalogs/" + std::string(64, 'c'), {}, Route::kCatalog, std::string(64, 'c')},
      {"GET", "/v1/catalogs/" + std::string(65, 'c'), {}, Route::kNotFound, ""},
      {"GET", "/v1/catalogs/a%2Fb", {}, Route::kNotFound, ""},
      {"GET", "/v1/catalogs/a.b_c:d-e", {}, Route::kCatalog, "a.b_c:d-e"},
      {"POST", "/v1/calls", {{"Content-Type", "application/json"}}, Route::kCall, ""},
      {"POST",
       "/v1/calls",
       {{"Content-Type", "application/json; charset=utf-8"}},
       Route::kCallBadType,
       ""},
      {"POST", "/v1/calls", {}, Route::kCallBadType, ""},
      {"GET", "/v1/calls", {}, Route::kNotFound, ""},
  };
  for (const auto& c : cases) {
    auto request = With(c.fields, c.method, c.target);
    auto target = SplitTarget(c.target);
    ASSERT_TRUE(target) << target.error();
    Routed routed = RouteRequest(request, *target);
    EXPECT_EQ(routed.route, c.route) << c.method << " " << c.target.substr(0, 30);
    EXPECT_EQ(routed.catalogID, c.catalogID);
  }
}

}  // namespace
}  // namespace cspcurlhttp
