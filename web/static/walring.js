// The WAL ring of the point-in-time restore page: a click on a segment opens
// the restore page at that segment's time, and a target_time in the address
// fills the target-time input.
(function () {
  "use strict";

  function pad(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // year-month-dayThour:minute:second in the browser's zone, the form a
  // local date-time input takes.
  function localDateTime(d) {
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + "T" +
      pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  document.addEventListener("click", function (event) {
    var segment = event.target.closest ? event.target.closest("[data-segment-time]") : null;
    if (!segment) return;
    var ring = segment.closest("[data-wal-ring]");
    var widget = ring ? ring.closest(".wal-ring-widget") : null;
    var id = widget ? widget.getAttribute("data-db-id") : "";
    if (!id) return;
    window.location.href = "/admin/databases/" + encodeURIComponent(id) + "/pitr?target_time=" +
      encodeURIComponent(segment.getAttribute("data-segment-time"));
  });

  function prefill() {
    var wanted = new URLSearchParams(window.location.search).get("target_time");
    if (!wanted) return;
    var when = new Date(wanted);
    var input = document.querySelector("[data-pitr-target]");
    if (isNaN(when.getTime()) || !input || input.disabled) return;
    input.value = localDateTime(when);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", prefill);
  else prefill();
})();
