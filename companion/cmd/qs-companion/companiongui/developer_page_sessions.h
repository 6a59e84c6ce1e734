// What the developer page needs of the sessions it shows: the organization
// product session, the pinned-curl session, the temporary OPAQUE session and
// the Join and Login decision handlers. The page owns none of their logic; it
// starts them through the starters of its environment, reads their views and
// hands them the person's decisions.
//
// Every operation here may be called from any request task, but never with
// the page's lock held when it can wait (Close, an end wait); View and the
// parking calls only take the session's own lock briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/companiongui/gui_product_view.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace companiongui {

// Text that holds a secret (the curl guide's bearer descriptor) on its way to
// the page: a string whose whole buffer is wiped when it goes or is assigned
// over, so neither a copy of a view nor a reused buffer leaves it behind.
class wipedText : public std::string {
 public:
  using std::string::string;
  wipedText() = default;
  wipedText(const wipedText& other) : std::string(other) {}
  wipedText(wipedText&& other) noexcept : std::string(std::move(other)) {}
  wipedText& operator=(const wipedText& other) {
    if (this != &other) {
      Wipe();
      std::string::operator=(other);
    }
    return *this;
  }
  wipedText& operator=(wipedText&& other) noexcept {
    if (this != &other) {
      Wipe();
      std::string::operator=(std::move(other));
    }
    return *this;
  }
  wipedText& operator=(std::string_view text) {
    Wipe();
    std::string::assign(text);
    return *this;
  }
  wipedText& operator=(const char* text) { return *this = std::string_view(text); }
  ~wipedText() { Wipe(); }

  // Overwrites the whole buffer and empties the text.
  void Wipe() {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(data()), capacity()));
    clear();
  }
};

// The pinned-curl session as the page shows it.
struct guiProductCurlView {
  bool Enabled = false;
  bool Active = false;
  bool Issuing = false;
  bool CanIssue = false;
  bool ConsentPending = false;
  bool CooperativePending = false;
  wipedText CopyText;  // the guide: a bearer secret
  std::string Status, Error, RouteMode, ExpiresAt, DecisionToken, Agent, AgentID, Profile,
      ApprovalRoute, ApprovalExpiresAt, Capabilities;
  guiCooperativeView Cooperative;
};

// The temporary OPAQUE session as the page shows it.
struct guiTemporaryView {
  bool Enabled = false;
  bool Active = false;
  wipedText CopyText;  // the guide: it carries the session's LAN password
  std::string Status, Error, RouteMode, ExpiresAt;
};

// A submitted form: its fields in order, the values as sent. A form never
// holds the passphrase (the unlock handler takes it out before any copy).
using pageFormFields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or empty.
std::string_view formValue(const pageFormFields& form, std::string_view name);

class guiProductCurlSession {
 public:
  virtual ~guiProductCurlSession() = default;
  virtual guiProductCurlView View() const = 0;
  virtual bool issue() = 0;
  virtual bool submitConsent(std::string_view token, bool allow) = 0;
  virtual bool submitCooperative(std::string_view token, bool allow, bool consent) = 0;
  // Waits until the session's host has closed (at once without a host), or
  // until ctx ends (its error).
  virtual base::Error WaitClosed(const base::Context& ctx) = 0;
  // Once; later calls return the first result.
  virtual base::Error Close() = 0;
};

class guiTemporarySession {
 public:
  virtual ~guiTemporarySession() = default;
  virtual guiTemporaryView View() const = 0;
  virtual base::Error WaitEnded(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// The starters the page calls without its lock.
struct guiProductStart {
  std::shared_ptr<commandbase::runningCompanion> running;
  std::string manifest;
  std::string exitPolicy;       // "end", "park" or "wait"
  std::function<void()> ended;  // called when the session ends by its exit rule
};
using startGUIProductSessionFunc =
    std::function<base::Result<std::shared_ptr<guiProductSession>>(const guiProductStart&)>;

struct guiModeStart {
  std::shared_ptr<commandbase::runningCompanion> running;
  std::string manifest;
  std::string routeMode, relayAddress, lanPublicHost;
};
using startGUIProductCurlSessionFunc =
    std::function<base::Result<std::shared_ptr<guiProductCurlSession>>(const guiModeStart&)>;
using startGUITemporarySessionFunc =
    std::function<base::Result<std::shared_ptr<guiTemporarySession>>(const guiModeStart&)>;
using validateModeStartFunc =
    std::function<base::Error(std::string_view mode, std::string_view relay, std::string_view lan)>;

// The temporary OPAQUE session of temporary_opaque_session.h behind the page's
// interface.
base::Result<std::shared_ptr<guiTemporarySession>> startPageTemporaryOPAQUE(
    const guiModeStart& start);

}  // namespace companiongui
