// The status script of the developer page: a static file, so the page's
// "script-src 'self'" allows it and nothing inline is needed.
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"

namespace companiongui {

std::string_view developerStatusScript() {
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var line = document.getElementById("product-status");
  var box = document.getElementById("product-copy");
  if (!line || !box) return;
  var stopped = false;
  var timer = null;
  function hideBox() {
    box.value = "";
    box.hidden = true;
  }
  function again() {
    if (!stopped) timer = setTimeout(ask, 1000);
  }
  function ask() {
    if (stopped) return;
    var control = new AbortController();
    var limit = setTimeout(function () { control.abort(); }, 3000);
    fetch("/product/status", { credentials: "same-origin", cache: "no-store", signal: control.signal })
      .then(function (answer) {
        clearTimeout(limit);
        if (answer.status === 401) {
          stopped = true;
          hideBox();
          line.textContent = "Local GUI session ended. Open Companion again.";
          return null;
        }
        if (!answer.ok) throw new Error("status " + answer.status);
        return answer.json().then(function (view) {
          var text = "Status: " + view.status;
          if (view.error) text += " \u2014 " + view.error;
          line.textContent = text;
          box.value = view.copyText;
          box.hidden = view.copyText === "";
          again();
        });
      })
      .catch(function () {
        clearTimeout(limit);
        if (stopped) return;
        hideBox();
        line.textContent = "Status update unavailable. Check that Companion is still running.";
        again();
      });
  }
  window.addEventListener("pagehide", function () {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  });
  ask();
})();
)JS";
  return kScript;
}

}  // namespace companiongui
