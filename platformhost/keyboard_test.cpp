#include "platformhost/keyboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "platformhost/host_testing.h"
#include "platformhost/platform_handlers.h"
#include "platformhost/x11_keyboard.h"
#include "platformhost/x11_testing.h"

namespace platformhost {
namespace {

using R = windowsKeyboardInput;
using testing::Args;

class SteppedClock : public base::WallClock {
 public:
  base::WallTime Now() const override { return base::WallTime::FromUnixMillis(ms); }
  std::int64_t ms = 1'800'000'000'000;
};

// Records every call; inserts at most `limit` records of the first call, and
// keeps the keys it inserted as held until their key-ups come.
class FakeBackend : public KeyboardBackend {
 public:
  std::unique_ptr<KeyboardInjector> Open() override {
    struct Injector : KeyboardInjector {
      FakeBackend* owner;
      SendResult Send(std::span<const R> records) override { return owner->Take(records); }
    };
    auto injector = std::make_unique<Injector>();
    injector->owner = this;
    return injector;
  }
  SendResult Take(std::span<const R> records) {
    calls.emplace_back(records.begin(), records.end());
    if (clock != nullptr) clock->ms += 10;
    std::size_t n = records.size();
    if (calls.size() == 1 && limit < n) n = limit;
    for (std::size_t i = 0; i < n; ++i) {
      const R& r = records[i];
      auto key = std::make_pair(r.VirtualKey, r.ScanCode);
      if (r.Flags & kKeyUp)
        held.erase(key);
      else
        held.insert(key);
    }
    return {n, n < records.size() ? "SendInput inserted fewer" : ""};
  }
  std::size_t limit = static_cast<std::size_t>(-1);
  SteppedClock* clock = nullptr;
  std::vector<std::vector<R>> calls;
  std::set<std::pair<std::uint16_t, std::uint16_t>> held;
};

const base::WallTime kFar = base::WallTime::FromUnixMillis(4'000'000'000'000);

OperationResult Type(FakeBackend& backend, const std::string& json,
                     const base::WallClock& clock = base::SystemWallClock(),
                     base::WallTime deadline = kFar) {
  return performPlatformInput("input.type_text", Args(json), deadline, backend, clock);
}
OperationResult Press(FakeBackend& backend, const std::string& json) {
  return performPlatformInput("input.press_key", Args(json), kFar, backend);
}

TEST(KeyboardRecords, Texts) {
  EXPECT_EQ(windowsTextEvents(U"a\r\nb"),
            (std::vector<R>{
                {0, 'a', 4}, {0, 'a', 6}, {0x0D, 0, 0}, {0x0D, 0, 2}, {0, 'b', 4}, {0, 'b', 6}}));
  EXPECT_EQ(windowsTextEvents(U"\t\n\r\r"), (std::vector<R>{{0x09, 0, 0},
                                                            {0x09, 0, 2},
                                                            {0x0D, 0, 0},
                                                            {0x0D, 0, 2},
                                                            {0x0D, 0, 0},
                                                            {0x0D, 0, 2},
                                                            {0x0D, 0, 0},
                                                            {0x0D, 0, 2}}));
  EXPECT_EQ(windowsTextEvents(U"\U0001F600"),
            (std::vector<R>{{0, 0xD83D, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 4}, {0, 0xDE00, 6}}));

  FakeBackend backend;
  auto crlf = Type(backend, R"({"text":"a\r\nb"})");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->Find("typed_characters")->NumberOr(), 4);
  EXPECT_EQ(crlf->Find("native_events")->NumberOr(), 6);
  EXPECT_EQ(crlf->Find("layout")->StringOr("x"), "");
  ASSERT_EQ(backend.calls.size(), 1u);  // unpaced: one call

  auto astral = Type(backend, R"({"text":"\ud83d\ude00","layout":"de-DE"})");
  ASSERT_TRUE(astral);
  EXPECT_EQ(astral->Find("typed_characters")->NumberOr(), 1);
  EXPECT_EQ(astral->Find("native_events")->NumberOr(), 4);
  EXPECT_EQ(astral->Find("layout")->StringOr(), "de-DE");

  FakeBackend quiet;
  auto empty = Type(quiet, R"({"text":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Find("typed_characters")->NumberOr(-1), 0);
  EXPECT_EQ(empty->Find("native_events")->NumberOr(-1), 0);
  EXPECT_TRUE(quiet.calls.empty());

  std::string long4096(4096, 'x');
  auto longest = Type(backend, R"({"text":")" + long4096 + R"("})");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->Find("native_events")->NumberOr(), 8192);
}

TEST(KeyboardRecords, RefusedArguments) {
  FakeBackend backend;
  for (const std::string& json :
       {std::string(R"({"text":")") + std::string(4097, 'x') + R"("})",
        std::string(R"({"text":"a\u0000"})"), std::string(R"({})"), std::string(R"({"text":5})"),
        std::string(R"({"text":"a","character_interval_ms":501})"),
        std::string(R"({"text":"a","character_interval_ms":2.5})"),
        std::string(R"({"text":"a","character_interval_ms":"10"})"),
        std::string(R"({"text":"a","character_interval_ms":-1})"),
        std::string(R"({"text":"a","layout":"12345678901234567"})"),
        std::string(R"({"text":"a","layout":1})")}) {
    auto result = Type(backend, json);
    ASSERT_FALSE(result) << json;
    EXPECT_EQ(result.error().code, "PLATFORM_ARGUMENTS_INVALID");
    EXPECT_EQ(result.error().message, "text input arguments are invalid");
  }
  EXPECT_TRUE(Type(backend, R"({"text":"a","character_interval_ms":0})"));
  for (const std::string& json :
       {std::string(R"({"key":"a","ctrl":"yes"})"), std::string(R"({"key":"a","ctrl":null})"),
        std::string(R"({"key":""})"), std::string(R"({"key":")") + std::string(33, 'a') + R"("})",
        std::string(R"({"key":"a","meta":1})"), std::string(R"({"ctrl":true})")}) {
    auto result = Press(backend, json);
    ASSERT_FALSE(result) << json;
    EXPECT_EQ(result.error().code, "PLATFORM_ARGUMENTS_INVALID");
    EXPECT_EQ(result.error().message, "key input arguments are invalid");
  }
  EXPECT_TRUE(backend.calls.size() == 1u);

  SteppedClock clock;
  auto expired = performPlatformInput("input.press_key", Args(R"({"key":"a"})"),
                                      base::WallTime::FromUnixMillis(clock.ms), backend, clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "PLATFORM_DEADLINE_EXPIRED");
  EXPECT_EQ(expired.error().message, "input deadline expired");
}

TEST(KeyboardRecords, NamedKeys) {
  struct Case {
    const char* name;
    int vk;  // -1: unsupported
    bool extended;
  };
  const Case cases[] = {
      {"BACKSPACE", 0x08, false}, {"tab", 0x09, false},       {"Enter", 0x0D, false},
      {"return", 0x0D, false},    {"esc", 0x1B, false},       {"ESCAPE", 0x1B, false},
      {"space", 0x20, false},     {"page_up", 0x21, true},    {" Page_Down ", 0x22, true},
      {"end", 0x23, true},        {"home", 0x24, true},       {"left", 0x25, true},
      {"arrow_left", 0x25, true}, {"up", 0x26, true},         {"ArrowUp", 0x26, true},
      {"right", 0x27, true},      {"arrowright", 0x27, true}, {"down", 0x28, true},
      {"arrowdown", 0x28, true},  {"insert", 0x2D, true},     {"delete", 0x2E, true},
      {"f1", 0x70, false},        {"f12", 0x7B, false},       {"F24", 0x87, false},
      {"F+012", 0x7B, false},     {"f_1_2", 0x7B, false},     {"a", 0x41, false},
      {"Z", 0x5A, false},         {"7", 0x37, false},         {"f", 0x46, false},
      {"F25", -1, false},         {"F0", -1, false},          {"F-1", -1, false},
      {"\xc3\xa9", -1, false},    {" a", -1, false},          {"ab", -1, false},
      {"_", -1, false},           {"F", 0x46, false},
  };
  for (const Case& c : cases) {
    auto key = windowsNamedKey(c.name);
    if (c.vk < 0) {
      EXPECT_FALSE(key) << c.name;
      continue;
    }
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->virtualKey, c.vk) << c.name;
    EXPECT_EQ(key->extended, c.extended) << c.name;
  }

  FakeBackend backend;
  auto pageUp = Press(backend, R"({"key":"page_up"})");
  ASSERT_TRUE(pageUp);
  EXPECT_EQ(pageUp->Find("key")->StringOr(), "PAGE_UP");
  EXPECT_EQ(pageUp->Find("native_events")->NumberOr(), 2);
  EXPECT_EQ(pageUp->Find("modifiers_released")->BoolOr(false), true);
  EXPECT_EQ(backend.calls.back(), (std::vector<R>{{0x21, 0, 1}, {0x21, 0, 3}}));

  auto unsupported = Press(backend, R"({"key":"F25"})");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, "INPUT_KEY_UNSUPPORTED");
  EXPECT_EQ(unsupported.error().message, "Windows key name is unsupported");

  auto chord = Press(backend, R"({"key":"s","ctrl":true,"shift":true,"alt":false})");
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->Find("native_events")->NumberOr(), 6);
  EXPECT_EQ(backend.calls.back(),
            (std::vector<R>{
                {0x11, 0, 0}, {0x10, 0, 0}, {'S', 0, 0}, {'S', 0, 2}, {0x10, 0, 2}, {0x11, 0, 2}}));
  auto all = Press(backend, R"({"key":"f12","ctrl":true,"alt":true,"shift":true,"meta":true})");
  ASSERT_TRUE(all);
  EXPECT_EQ(backend.calls.back().size(), 10u);
}

// Three of six inserted: S, Shift and Ctrl go up, newest first, then the four
// modifiers; nothing stays held.
TEST(KeyboardRecords, ShortfallReleasesWhatWasPressed) {
  const std::vector<R> meta{{0x5B, 0, 2}, {0x12, 0, 2}, {0x10, 0, 2}, {0x11, 0, 2}};
  FakeBackend backend;
  backend.limit = 3;
  auto partial = Press(backend, R"({"key":"s","ctrl":true,"shift":true})");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, "INPUT_INJECTION_PARTIAL");
  EXPECT_EQ(partial.error().message, "Windows rejected native keyboard injection");
  ASSERT_EQ(backend.calls.size(), 3u);
  EXPECT_EQ(backend.calls[1], (std::vector<R>{{'S', 0, 2}, {0x10, 0, 2}, {0x11, 0, 2}}));
  EXPECT_EQ(backend.calls[2], meta);
  EXPECT_TRUE(backend.held.empty());

  FakeBackend none;
  none.limit = 0;
  auto failed = Type(none, R"({"text":"ab"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INPUT_INJECTION_FAILED");
  ASSERT_EQ(none.calls.size(), 2u);
  EXPECT_EQ(none.calls[1], meta);

  // A key-up matches only the newest entry of the same key and flags.
  FakeBackend walk;
  walk.limit = 5;
  auto typed = Type(walk, R"({"text":"aab"})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(walk.calls[1], (std::vector<R>{{0, 'b', 6}}));
}

TEST(KeyboardRecords, DeadlineBetweenPacedPresses) {
  SteppedClock clock;
  FakeBackend backend;
  backend.clock = &clock;  // each call takes 10 ms
  auto result = Type(backend, R"({"text":"abc","character_interval_ms":1})", clock,
                     base::WallTime::FromUnixMillis(clock.ms + 15));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INPUT_INJECTION_PARTIAL");
  EXPECT_EQ(result.error().message, "input deadline expired after partial delivery");
  ASSERT_EQ(backend.calls.size(), 3u);
  EXPECT_EQ(backend.calls[0], (std::vector<R>{{0, 'a', 4}, {0, 'a', 6}}));
  EXPECT_EQ(backend.calls[1], (std::vector<R>{{0, 'b', 4}, {0, 'b', 6}}));
  EXPECT_EQ(backend.calls[2],
            (std::vector<R>{{0x5B, 0, 2}, {0x12, 0, 2}, {0x10, 0, 2}, {0x11, 0, 2}}));
  EXPECT_TRUE(backend.held.empty());
}

// The session ends after the first of three paced presses: the pause ends
// with it, the modifiers are released and nothing more is typed.
TEST(KeyboardRecords, SessionEndStopsPacedTyping) {
  struct Ending : FakeBackend {
    std::unique_ptr<KeyboardInjector> Open() override {
      struct Injector : KeyboardInjector {
        Ending* owner;
        SendResult Send(std::span<const R> records) override {
          SendResult sent = owner->Take(records);
          if (owner->calls.size() == 1) owner->handlers->EndSession();
          return sent;
        }
      };
      auto injector = std::make_unique<Injector>();
      injector->owner = this;
      return injector;
    }
    DesktopHandlers* handlers = nullptr;
  } backend;
  ZenityMessageBox box({"PATH=/usr/bin:/bin"});
  DesktopHandlers handlers("", backend, box);
  backend.handlers = &handlers;
  // A pause no test waits out: only the session's end shortens it.
  auto result = handlers.performPlatformInput(
      "input.type_text", Args(R"({"text":"abc","character_interval_ms":500})"), kFar);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INPUT_INJECTION_PARTIAL");
  EXPECT_EQ(result.error().message, "input deadline expired after partial delivery");
  ASSERT_EQ(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[0], (std::vector<R>{{0, 'a', 4}, {0, 'a', 6}}));
  EXPECT_EQ(backend.calls[1],
            (std::vector<R>{{0x5B, 0, 2}, {0x12, 0, 2}, {0x10, 0, 2}, {0x11, 0, 2}}));
  EXPECT_TRUE(backend.held.empty());
}

// ---- XTest under the binary's Xvfb ----

std::vector<KeySym> Mapping(Display* display) {
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(display, &low, &high);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per);
  std::vector<KeySym> out(syms, syms + (high - low + 1) * per);
  XFree(syms);
  return out;
}

bool NoKeyDown(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (char k : keys)
    if (k != 0) return false;
  return true;
}

// Keycodes that `mapping` (the display's whole keyboard mapping) leaves without any keysym.
std::size_t SpareKeycodes(Display* display, const std::vector<KeySym>& mapping) {
  int low = 0, high = 0;
  XDisplayKeycodes(display, &low, &high);
  const std::size_t per = mapping.size() / static_cast<std::size_t>(high - low + 1);
  std::size_t spares = 0;
  for (std::size_t kc = 0; kc * per < mapping.size(); ++kc) {
    bool empty = true;
    for (std::size_t i = 0; i < per; ++i) empty = empty && mapping[kc * per + i] == NoSymbol;
    spares += empty ? 1 : 0;
  }
  return spares;
}

// A connection of the test's own to the shared display, to look at its
// keyboard while the keyboard under test types; closed when it goes.
struct SharedDisplayProbe {
  Display* const display = XOpenDisplay(testing::SharedDisplay().c_str());
  SharedDisplayProbe() = default;
  SharedDisplayProbe(const SharedDisplayProbe&) = delete;
  SharedDisplayProbe& operator=(const SharedDisplayProbe&) = delete;
  ~SharedDisplayProbe() {
    if (display) XCloseDisplay(display);
  }
  operator Display*() const { return display; }
};

std::vector<unsigned long> Presses(const std::vector<testing::KeyEvent>& events) {
  std::vector<unsigned long> out;
  for (const auto& e : events)
    if (e.press) out.push_back(e.keysym);
  return out;
}

TEST(XTestKeyboard, TypesIntoTheFocusedClient) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  SharedDisplayProbe probe;
  ASSERT_NE(probe.display, nullptr);
  const std::vector<KeySym> before = Mapping(probe);
  testing::KeyLogger logger;
  ASSERT_TRUE(logger.ok());
  XTestKeyboard keyboard;

  auto typed =
      performPlatformInput("input.type_text", Args(R"({"text":"a\r\nb€😀"})"), kFar, keyboard);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->Find("typed_characters")->NumberOr(), 6);
  EXPECT_EQ(typed->Find("native_events")->NumberOr(), 12);
  auto events = logger.WaitFor(10);
  std::vector<unsigned long> presses = Presses(events);
  ASSERT_EQ(presses.size(), 5u);
  EXPECT_EQ(presses[0], XK_a);
  EXPECT_EQ(presses[1], XK_Return);
  EXPECT_EQ(presses[2], XK_b);
  EXPECT_THAT(presses[3], ::testing::AnyOf(0x20acUL, 0x10020acUL));  // the euro sign
  EXPECT_EQ(presses[4], 0x101f600UL);
  EXPECT_TRUE(NoKeyDown(probe));
  EXPECT_EQ(Mapping(probe), before);

  logger.Clear();
  auto chord = performPlatformInput(
      "input.press_key", Args(R"({"key":"s","ctrl":true,"shift":true})"), kFar, keyboard);
  ASSERT_TRUE(chord) << chord.error().message;
  events = logger.WaitFor(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[0].press && events[0].keysym == XK_Control_L);
  EXPECT_TRUE(events[1].press && events[1].keysym == XK_Shift_L && (events[1].state & ControlMask));
  EXPECT_TRUE(events[2].press && events[2].keysym == XK_s);
  EXPECT_EQ(events[2].state & (ControlMask | ShiftMask),
            static_cast<unsigned>(ControlMask | ShiftMask));
  EXPECT_TRUE(!events[3].press && events[3].keysym == XK_s);
  EXPECT_TRUE(!events[4].press && events[4].keysym == XK_Shift_L);
  EXPECT_TRUE(!events[5].press && events[5].keysym == XK_Control_L);
  EXPECT_TRUE(NoKeyDown(probe));

  for (auto [name, sym] : {std::pair<const char*, KeySym>{"f12", XK_F12}, {"page_up", XK_Prior}}) {
    logger.Clear();
    auto pressed = performPlatformInput(
        "input.press_key", Args(std::string(R"({"key":")") + name + "\"}"), kFar, keyboard);
    ASSERT_TRUE(pressed) << name;
    events = logger.WaitFor(2);
    ASSERT_EQ(events.size(), 2u) << name;
    EXPECT_EQ(events[0].keysym, sym) << name;
    EXPECT_TRUE(NoKeyDown(probe));
  }
  EXPECT_EQ(Mapping(probe), before);
}

// More distinct characters than spare keycodes: the oldest spares are reused.
TEST(XTestKeyboard, ReusesSpareKeycodes) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  SharedDisplayProbe probe;
  ASSERT_NE(probe.display, nullptr);
  const std::vector<KeySym> before = Mapping(probe);
  const std::size_t spares = SpareKeycodes(probe, before);
  ASSERT_GT(spares, 0u);
  testing::KeyLogger logger;
  ASSERT_TRUE(logger.ok());
  XTestKeyboard keyboard;
  std::vector<unsigned long> want;
  std::set<unsigned int> keycodes;
  {
    // One request types more characters than there are spares. The logger
    // reads a key's symbol from the mapping the server has when it handles
    // the event, so each character goes out once the one before was logged:
    // the spare it lands on may be changed for the next character only then.
    auto injector = keyboard.Open();
    for (std::size_t i = 0; i < spares + 3; ++i) {
      const char32_t c = 0x4E00 + static_cast<char32_t>(i);  // CJK ideographs, on no keyboard here
      want.push_back(0x1000000 + c);
      ASSERT_EQ(injector->Send(windowsTextEvents(std::u32string(1, c))).inserted, 2u) << i;
      const std::vector<testing::KeyEvent> logged = logger.WaitFor(2 * want.size());
      ASSERT_EQ(logged.size(), 2 * want.size()) << i;
      keycodes.insert(logged.back().keycode);
    }
  }
  EXPECT_EQ(Presses(logger.WaitFor(2 * want.size())), want);
  EXPECT_LE(keycodes.size(), spares);  // the later characters took spares back
  EXPECT_TRUE(NoKeyDown(probe));
  EXPECT_EQ(Mapping(probe), before);
}

// Two requests at once, both opened before either remaps: each types on
// spares of its own, so neither changes the other's characters.
TEST(XTestKeyboard, ConcurrentRequestsKeepTheirSpares) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  SharedDisplayProbe probe;
  ASSERT_NE(probe.display, nullptr);
  const std::vector<KeySym> before = Mapping(probe);
  testing::KeyLogger logger;
  ASSERT_TRUE(logger.ok());
  XTestKeyboard keyboard;
  {
    auto first = keyboard.Open();
    auto second = keyboard.Open();
    const std::vector<R> one = windowsTextEvents(U"\u4E00");
    const std::vector<R> two = windowsTextEvents(U"\u4E01");
    EXPECT_EQ(first->Send(one).inserted, 2u);
    EXPECT_EQ(second->Send(two).inserted, 2u);
    EXPECT_EQ(first->Send(one).inserted, 2u);
    // The keycodes pressed and what the server maps them to while both
    // requests are open (the client's own lookups follow the mapping lazily).
    std::vector<unsigned int> keycodes;
    for (const auto& e : logger.WaitFor(6))
      if (e.press) keycodes.push_back(e.keycode);
    ASSERT_EQ(keycodes.size(), 3u);
    EXPECT_EQ(keycodes[0], keycodes[2]);
    EXPECT_NE(keycodes[0], keycodes[1]);
    int per = 0;
    for (auto [keycode, sym] :
         {std::pair<unsigned int, KeySym>{keycodes[0], 0x1004E00}, {keycodes[1], 0x1004E01}}) {
      KeySym* syms = XGetKeyboardMapping(probe, static_cast<KeyCode>(keycode), 1, &per);
      ASSERT_NE(syms, nullptr);
      EXPECT_EQ(syms[0], sym) << keycode;
      XFree(syms);
    }
  }
  EXPECT_TRUE(NoKeyDown(probe));
  EXPECT_EQ(Mapping(probe), before);

  // Every spare held by one request: another's character is not inserted
  // (nor counted), and the holder's characters stay as they were.
  const std::size_t spares = SpareKeycodes(probe, before);
  {
    auto holder = keyboard.Open();
    std::u32string many;
    for (std::size_t i = 0; i < spares; ++i) many.push_back(static_cast<char32_t>(0x4E00 + i));
    const std::vector<R> records = windowsTextEvents(many);
    EXPECT_EQ(holder->Send(records).inserted, records.size());
    auto other = keyboard.Open();
    const std::vector<R> one = windowsTextEvents(U"\u4F00");
    SendResult refused = other->Send(one);
    EXPECT_EQ(refused.inserted, 0u);
    EXPECT_NE(refused.error.find("SendInput inserted 0 of 2 events"), std::string::npos)
        << refused.error;
  }
  EXPECT_TRUE(NoKeyDown(probe));
  EXPECT_EQ(Mapping(probe), before);
}

}  // namespace
}  // namespace platformhost
