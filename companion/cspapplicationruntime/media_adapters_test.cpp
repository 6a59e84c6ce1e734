#include "companion/cspapplicationruntime/media_adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/cspapplicationruntime/fakes_testing.h"
#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

using cspapplication::ErrMediaSignaling;
using cspapplication::MediaSignalRequest;
using testing::FakeCustomerOwner;
using testing::FakeLocalAccess;

const std::vector<std::string> kAllCapabilities = {
    "companion.files.read",      "companion.files.write",   "companion.transfer",
    "companion.desktop.capture", "companion.input.pointer", "companion.input.keyboard"};

cspapplication::MediaFileRoots goodRoots() {
  cspapplication::MediaFileRoots r;
  r.Source = "/home/u/work/source";
  r.Receive = "/home/u/work/receive";
  return r;
}

MediaSignalRequest request(std::string action, std::string kind, bool interactive = false,
                           bool clipboard = false, std::int64_t mbps = 0) {
  MediaSignalRequest r;
  r.Action = std::move(action);
  r.Kind = std::move(kind);
  r.StreamID = std::string(32, 'a');
  r.Interactive = interactive;
  r.FileClipboard = clipboard;
  r.BitrateMbps = mbps;
  return r;
}

// The host's handler: records that the request arrived and what it carried.
struct Sink {
  int calls = 0;
  bool sawRoots = false;
  MediaSignalRequest last;
  cspapplication::MediaSignalHandler Handler() {
    return [this](const base::Context& ctx, const cspapplication::ChannelKey&,
                  const MediaSignalRequest& req) -> base::Result<base::Bytes> {
      ++calls;
      last = req;
      sawRoots = cspapplication::MediaFileRootsFromContext(ctx).second;
      return base::Bytes{'o', 'k'};
    };
  }
};

base::Error send(const cspapplication::MediaSignalHandler& h, const MediaSignalRequest& req) {
  return testkit::ErrorOf(h(base::Context::Background(), cspapplication::ChannelKey(), req));
}

TEST(MediaAdapters, Capabilities) {
  struct Case {
    const char* name;
    MediaSignalRequest req;
    std::vector<std::string> missing;
    bool pass;
  };
  const Case cases[] = {
      {"files", request("start", "files"), {}, true},
      {"files without transfer", request("start", "files"), {"companion.transfer"}, false},
      {"files without write", request("stop", "files"), {"companion.files.write"}, false},
      {"view video",
       request("start", "video"),
       {"companion.transfer", "companion.input.pointer"},
       true},
      {"video stop without capture",
       request("stop", "video"),
       {"companion.desktop.capture"},
       false},
      {"interactive video needs transfer",
       request("start", "video", true),
       {"companion.transfer"},
       false},
      {"interactive video needs keyboard",
       request("status", "video", true),
       {"companion.input.keyboard"},
       false},
      {"interactive video", request("start", "video", true), {}, true},
      {"other kind", request("start", "audio"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> caps;
    for (const auto& cap : kAllCapabilities) {
      if (std::find(c.missing.begin(), c.missing.end(), cap) == c.missing.end())
        caps.push_back(cap);
    }
    Sink sink;
    auto h = mediaSignalForCapabilities(caps, sink.Handler());
    const base::Error err = send(h, c.req);
    if (c.pass) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(sink.calls, 1);
      EXPECT_EQ(sink.last, c.req);
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrMediaSignaling));
      EXPECT_EQ(sink.calls, 0);
    }
  }
}

TEST(MediaAdapters, CustomerRuntime) {
  struct Case {
    const char* name;
    MediaSignalRequest req;
    std::uint64_t capKbps;
    bool files;
    bool snapshotFails;
    bool pass;
  };
  const Case cases[] = {
      {"start 1 under 2500", request("start", "video", false, false, 1), 2500, false, false, true},
      {"start 2 under 2500", request("start", "video", false, false, 2), 2500, false, false, true},
      {"start 3 under 2500", request("start", "video", false, false, 3), 2500, false, false, false},
      {"start without bitrate", request("start", "video"), 2500, false, false, false},
      {"negative bitrate", request("start", "video", false, false, -1), 2500, false, false, false},
      {"status without streaming right", request("status", "video"), 0, false, false, false},
      {"status with streaming right", request("status", "video"), 999, false, false, true},
      {"stop without streaming right", request("stop", "video"), 0, false, false, true},
      {"stop with failing snapshot", request("stop", "files"), 0, false, true, true},
      {"files allowed", request("start", "files"), 0, true, false, true},
      {"files not allowed", request("start", "files"), 2500, false, false, false},
      {"failing snapshot", request("status", "files"), 2500, true, true, false},
      {"other kind", request("start", "audio"), 2500, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<FakeCustomerOwner>();
    owner->rights.MaxStreamingBitrateKbps = c.capKbps;
    owner->rights.MediaFilesAllowed = c.files;
    if (c.snapshotFails) owner->snapshotErr = base::Error::Fixed("customer runtime lease ended");
    Sink sink;
    auto h = mediaSignalForCustomerRuntime(owner, sink.Handler());
    const base::Error err = send(h, c.req);
    if (c.pass) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(sink.calls, 1);
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrMediaSignaling));
      EXPECT_EQ(sink.calls, 0);
    }
  }
}

TEST(MediaAdapters, LocalAccess) {
  struct Case {
    const char* name;
    bool agent;
    std::string media;
    MediaSignalRequest req;
    bool pass;
  };
  const Case cases[] = {
      {"files interactive", false, "interactive", request("start", "files"), true},
      {"files with clipboard interactive", false, "interactive",
       request("start", "files", false, true), true},
      {"files with interactive flag", false, "interactive", request("start", "files", true), false},
      {"files under view", false, "view", request("start", "files"), false},
      {"files stop under view", false, "view", request("stop", "files"), false},
      {"view video under view", false, "view", request("start", "video"), true},
      {"interactive video under view", false, "view", request("start", "video", true), false},
      {"interactive video under interactive", false, "interactive", request("start", "video", true),
       true},
      {"video with clipboard", false, "interactive", request("start", "video", false, true), false},
      {"video stop under none", true, "none", request("stop", "video"), false},
      {"invalid policy", false, "none", request("start", "video"), false},
      {"other kind", false, "interactive", request("start", "audio"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLocalAccess local(c.agent, c.media);
    Sink sink;
    auto h = mediaSignalForLocalAccess(local.Reader(), sink.Handler());
    const base::Error err = send(h, c.req);
    if (c.pass) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(sink.calls, 1);
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrMediaSignaling));
      EXPECT_EQ(sink.calls, 0);
    }
  }

  // A policy that no longer allows video refuses the stop; a bad label, a
  // failed read and no reader refuse everything.
  FakeLocalAccess local(false, "view");
  Sink sink;
  auto h = mediaSignalForLocalAccess(local.Reader(), sink.Handler());
  EXPECT_FALSE(send(h, request("start", "video")));
  local.Set(true, "none");
  EXPECT_TRUE(testkit::IsError(send(h, request("stop", "video")), ErrMediaSignaling));
  local.Set(false, "view");
  local.SetLabel("abcde-23456");
  EXPECT_TRUE(testkit::IsError(send(h, request("status", "video")), ErrMediaSignaling));
  local.SetLabel("ABCDE-23456");
  local.Fail(base::Error::Fixed("target-local session policy unavailable"));
  EXPECT_TRUE(testkit::IsError(send(h, request("status", "video")), ErrMediaSignaling));
  auto none = mediaSignalForLocalAccess(nullptr, sink.Handler());
  EXPECT_TRUE(testkit::IsError(send(none, request("status", "video")), ErrMediaSignaling));
  EXPECT_EQ(sink.calls, 1);
}

TEST(MediaAdapters, GrantedRootsComeFirstAndTravelInTheContext) {
  Sink sink;
  auto withRoots = mediaSignalWithGrantedRoots(goodRoots(), sink.Handler());
  EXPECT_FALSE(send(withRoots, request("start", "files")));
  EXPECT_TRUE(sink.sawRoots);
  EXPECT_FALSE(send(withRoots, request("start", "video")));
  EXPECT_FALSE(sink.sawRoots);

  // A channel that obtained no workspace roots refuses files before any
  // other authority is asked.
  auto owner = std::make_shared<FakeCustomerOwner>();
  owner->rights.MediaFilesAllowed = true;
  MediaAuthorities a{cspapplication::MediaFileRoots{}, kAllCapabilities, owner, NoLocalAccess{}};
  auto built = MediaSignalChain(a, sink.Handler());
  ASSERT_TRUE(built) << built.error();
  auto chain = *built;
  const int before = sink.calls;
  EXPECT_TRUE(testkit::IsError(send(chain, request("start", "files")), ErrMediaSignaling));
  EXPECT_EQ(owner->snapshots.load(), 0);
  EXPECT_EQ(sink.calls, before);
}

// Each adapter of the chain is shown by the one authority that refuses: the
// first refusing authority in the order decides, and the later ones are not
// asked.
TEST(MediaAdapters, SignalChainOrder) {
  auto owner = std::make_shared<FakeCustomerOwner>();
  owner->rights.MediaFilesAllowed = true;
  owner->rights.MaxStreamingBitrateKbps = 5000;
  std::vector<std::string> readOrder;
  FakeLocalAccess local(false, "interactive");
  auto inner = local.Reader();
  cspcustomeraccess::LocalAccessReader reader = [&]() {
    readOrder.push_back("local");
    return inner();
  };
  Sink sink;
  MediaAuthorities a{goodRoots(), {"companion.desktop.capture"}, owner, reader};
  auto built = MediaSignalChain(a, sink.Handler());
  ASSERT_TRUE(built) << built.error();
  auto chain = *built;

  // Capabilities refuse files before the owner or local access are asked.
  EXPECT_TRUE(testkit::IsError(send(chain, request("start", "files")), ErrMediaSignaling));
  EXPECT_EQ(owner->snapshots.load(), 0);
  EXPECT_TRUE(readOrder.empty());

  // The owner refuses a too-high bitrate before local access is read.
  EXPECT_TRUE(
      testkit::IsError(send(chain, request("start", "video", false, false, 6)), ErrMediaSignaling));
  EXPECT_EQ(owner->snapshots.load(), 1);
  EXPECT_TRUE(readOrder.empty());

  // Local access is last before the host.
  EXPECT_TRUE(
      testkit::IsError(send(chain, request("start", "video", false, true, 5)), ErrMediaSignaling));
  EXPECT_EQ(readOrder.size(), 1u);
  EXPECT_EQ(sink.calls, 0);

  EXPECT_FALSE(send(chain, request("start", "video", false, false, 5)));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(readOrder.size(), 2u);

  // No host handler, no chain.
  auto none = MediaSignalChain(a, nullptr);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST(MediaAdapters, ChainWithoutOwnerOrLocalAccessLeavesThemOut) {
  Sink sink;
  MediaAuthorities a{goodRoots(), kAllCapabilities, NoCustomerRuntime{}, NoLocalAccess{}};
  auto built = MediaSignalChain(a, sink.Handler());
  ASSERT_TRUE(built) << built.error();
  auto chain = *built;
  // No owner: no bitrate check; no local access: clipboard video passes.
  EXPECT_FALSE(send(chain, request("start", "video", true, true, 0)));
  EXPECT_EQ(sink.calls, 1);
}

TEST(MediaAdapters, Permits) {
  int calls = 0;
  cspapplication::MediaPermitHandler host = [&](const base::Context&,
                                                const cspapplication::ChannelKey&,
                                                base::ByteView) -> base::Result<base::Bytes> {
    ++calls;
    return base::Bytes{'p'};
  };
  struct Case {
    bool agent;
    std::string media;
    bool pass;
  };
  const Case cases[] = {{true, "none", false},
                        {false, "view", true},
                        {false, "interactive", true},
                        {true, "view", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    FakeLocalAccess local(c.agent, c.media);
    // The label is not checked by the permit adapter.
    local.SetLabel("not a label");
    auto built = MediaPermitChain(MediaAuthorities{{}, {}, {}, local.Reader()}, host);
    ASSERT_TRUE(built) << built.error();
    auto h = *built;
    const int before = calls;
    const base::Error err = testkit::ErrorOf(
        h(base::Context::Background(), cspapplication::ChannelKey(), base::ByteView()));
    if (c.pass) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(calls, before + 1);
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrMediaSignaling));
      EXPECT_EQ(calls, before);
    }
  }
  FakeLocalAccess failing(false, "view");
  failing.Fail(base::Error::Fixed("unreadable"));
  auto h = mediaPermitForLocalAccess(failing.Reader(), host);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(h(base::Context::Background(),
                                                  cspapplication::ChannelKey(), base::ByteView())),
                               ErrMediaSignaling));
  // Without local access the host's handler is used as it is.
  auto direct = MediaPermitChain(MediaAuthorities{{}, {}, {}, NoLocalAccess{}}, host);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_TRUE(
      (*direct)(base::Context::Background(), cspapplication::ChannelKey(), base::ByteView()));
  auto none = MediaPermitChain(MediaAuthorities{{}, {}, {}, NoLocalAccess{}}, nullptr);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

// Running without the customer or local access adapter is a stated choice:
// an unset choice, a null owner or an empty reader builds no chain.
TEST(MediaAdapters, ChainsRefuseAnUnsetRestriction) {
  Sink sink;
  cspapplication::MediaPermitHandler permit =
      [](const base::Context&, const cspapplication::ChannelKey&,
         base::ByteView) -> base::Result<base::Bytes> { return base::Bytes{'p'}; };
  auto owner = std::make_shared<FakeCustomerOwner>();
  FakeLocalAccess local(false, "interactive");
  struct Case {
    const char* name;
    CustomerRuntimeChoice customer;
    LocalAccessChoice local;
    bool signal;
    bool permit;
  };
  const Case cases[] = {
      {"both stated", NoCustomerRuntime{}, NoLocalAccess{}, true, true},
      {"both given", owner, local.Reader(), true, true},
      {"customer unset", {}, NoLocalAccess{}, false, true},
      {"local unset", NoCustomerRuntime{}, {}, false, false},
      {"null owner", std::shared_ptr<CustomerRuntimeOwner>(), NoLocalAccess{}, false, true},
      {"empty reader", owner, cspcustomeraccess::LocalAccessReader(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaAuthorities a{goodRoots(), kAllCapabilities, c.customer, c.local};
    for (bool withHost : {true, false}) {
      auto signal = MediaSignalChain(a, withHost ? sink.Handler() : nullptr);
      auto permits = MediaPermitChain(a, withHost ? permit : nullptr);
      if (c.signal)
        EXPECT_TRUE(signal) << signal.error();
      else
        EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(signal), ErrMediaRestrictionUnset));
      if (c.permit)
        EXPECT_TRUE(permits) << permits.error();
      else
        EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(permits), ErrMediaRestrictionUnset));
    }
  }
}

}  // namespace
}  // namespace cspapplicationruntime
