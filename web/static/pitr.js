// The point-in-time restore form: target time in UTC or the browser's zone
// within the restore window, a dry run, and the restore itself behind a
// typed confirmation of the database name. The card's data-locale chooses
// the English texts; every other value gives the German ones. Answers are
// shown as text, never as markup, and the page is never reloaded.
(function () {
  "use strict";

  var card = document.getElementById("pitr-card");
  if (!card) return;

  var ENGLISH = {
    "Zielzeit UTC: ": "Target time UTC: ",
    "Ungültige Eingabe.": "Invalid input.",
    "Bitte eine gültige Zielzeit im Wiederherstellungsfenster waehlen.":
      "Please choose a valid target time within the recovery window.",
    "Vorschau": "Preview",
    "Trockenlauf erfolgreich.": "Dry run succeeded.",
    "Job-ID: ": "Job ID: ",
    "WAL-Segment: ": "WAL segment: ",
    "LSN: ": "LSN: ",
    "Segmente nach Ziel: ": "Segments after target: ",
    "Keine Berechtigung: jobs.trigger fehlt.": "Not permitted: jobs.trigger is missing.",
    "Restore gestartet": "Restore started",
    "Restore angefordert (HTTP ": "Restore requested (HTTP ",
    "Status: ": "Status: ",
    "Der Agent holt den Auftrag beim naechsten Heartbeat ab.": "The agent picks up the job at its next heartbeat.",
    "HTTP ": "HTTP ",
    "Netzwerkfehler: ": "Network error: "
  };
  var english = card.getAttribute("data-locale") === "en";
  function t(german) {
    return english && Object.prototype.hasOwnProperty.call(ENGLISH, german) ? ENGLISH[german] : german;
  }

  var BUSY_MS = 30000;
  var dbName = card.getAttribute("data-db-name") || "";
  var canRestore = card.getAttribute("data-can-restore") === "1";
  var csrf = card.getAttribute("data-csrf") || "";
  var restoreURL = card.getAttribute("data-restore-url") || "";
  var earliest = parseInstant(card.getAttribute("data-earliest"));
  var latest = parseInstant(card.getAttribute("data-latest"));
  var suggested = parseInstant(card.getAttribute("data-last-clean"));

  var zoneSelect = card.querySelector("[data-pitr-tz]");
  var input = card.querySelector("[data-pitr-target]");
  var hint = card.querySelector("[data-pitr-target-utc]");
  var dryRunButton = card.querySelector("[data-pitr-dryrun]");
  var runButton = card.querySelector("[data-pitr-run]");
  var confirmBox = card.querySelector("[data-pitr-confirm]");
  var confirmInput = card.querySelector("[data-pitr-confirm-input]");
  var confirmSubmit = card.querySelector("[data-pitr-confirm-submit]");
  var confirmCancel = card.querySelector("[data-pitr-cancel]");
  var result = card.querySelector("[data-pitr-result]");
  if (!input) return;

  function parseInstant(text) {
    if (!text) return null;
    var d = new Date(text);
    return isNaN(d.getTime()) ? null : d;
  }

  function pad(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function isUTC(zone) {
    return zone === "utc";
  }

  function currentZone() {
    return zoneSelect ? zoneSelect.value : "local";
  }

  // "YYYY-MM-DDTHH:MM:SS" of `d` as the clock reads in the zone.
  function inputValue(d, zone) {
    if (isUTC(zone)) {
      return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + "T" +
        pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
    }
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + "T" +
      pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  // The instant that an input value names in the zone; null when unreadable.
  function readValue(value, zone) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/.exec(value || "");
    if (!m) return null;
    var y = +m[1], mo = +m[2] - 1, d = +m[3], h = +m[4], mi = +m[5], s = m[6] ? +m[6] : 0;
    var when = isUTC(zone) ? new Date(Date.UTC(y, mo, d, h, mi, s)) : new Date(y, mo, d, h, mi, s);
    if (isNaN(when.getTime())) return null;
    // Reject dates that rolled over (31 February).
    var check = isUTC(zone) ? when.getUTCDate() : when.getDate();
    return check === d ? when : null;
  }

  function utcText(d) {
    return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + " " +
      pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
  }

  function wireTime(d) {
    return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + "T" +
      pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds()) + "Z";
  }

  function setBounds(zone) {
    input.step = "1";
    if (earliest) input.min = inputValue(earliest, zone);
    else input.removeAttribute("min");
    if (latest) input.max = inputValue(latest, zone);
    else input.removeAttribute("max");
  }

  function drawHint() {
    if (!hint) return;
    if (!input.value) {
      hint.textContent = "\u00a0";
      return;
    }
    var when = readValue(input.value, currentZone());
    hint.textContent = when ? t("Zielzeit UTC: ") + utcText(when) + " UTC" : t("Ungültige Eingabe.");
  }

  // The target when it is readable and lies in the restore window.
  function validTarget() {
    var when = readValue(input.value, currentZone());
    if (!when) return null;
    // The input shows seconds; compare at that precision.
    var secs = Math.floor(when.getTime() / 1000);
    if (earliest && secs < Math.floor(earliest.getTime() / 1000)) return null;
    if (latest && secs > Math.floor(latest.getTime() / 1000)) return null;
    return when;
  }

  function show(title, lines, failed) {
    if (!result) return;
    var nodes = [];
    if (title) {
      var h = document.createElement("h3");
      h.className = "pitr-result-title";
      h.textContent = title;
      nodes.push(h);
    }
    lines.forEach(function (line) {
      var p = document.createElement("p");
      p.textContent = line;
      nodes.push(p);
    });
    result.replaceChildren.apply(result, nodes);
    result.classList.toggle("pitr-result--error", !!failed);
    result.classList.toggle("pitr-result--ok", !failed);
    result.hidden = false;
  }

  function showError(message) {
    show(null, [message], true);
  }

  function member(data, key) {
    var v = data ? data[key] : undefined;
    return v === undefined || v === null ? "?" : String(v);
  }

  // Keeps `button` disabled until release() (a successful answer) or for
  // BUSY_MS at most; `enable` then decides whether it may be pressed.
  function busy(button, enable) {
    var done = false;
    button.disabled = true;
    button.setAttribute("data-busy", "1");
    var finish = function () {
      if (done) return;
      done = true;
      window.clearTimeout(timer);
      button.removeAttribute("data-busy");
      if (enable) enable();
      else button.disabled = false;
    };
    var timer = window.setTimeout(finish, BUSY_MS);
    return finish;
  }

  function post(body) {
    body.csrf = csrf;
    return fetch(restoreURL, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/json", "X-CSRF-Token": csrf },
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try {
          data = text ? JSON.parse(text) : null;
        } catch (e) {
          data = null;
        }
        if (!res.ok) {
          var message = data && data.error ? String(data.error) : t("HTTP ") + res.status;
          throw { answered: true, message: message };
        }
        return { status: res.status, data: data || {} };
      });
    }).catch(function (err) {
      if (err && err.answered) throw err;
      throw { answered: false, message: t("Netzwerkfehler: ") + (err && err.message ? err.message : String(err)) };
    });
  }

  // ---- set-up ----

  var zone = currentZone();
  setBounds(zone);
  if (!input.value && suggested) input.value = inputValue(suggested, zone);
  drawHint();

  input.addEventListener("input", drawHint);
  input.addEventListener("change", drawHint);

  if (zoneSelect) {
    zoneSelect.addEventListener("change", function () {
      var next = currentZone();
      var when = readValue(input.value, zone);
      setBounds(next);
      if (when) input.value = inputValue(when, next);
      zone = next;
      drawHint();
    });
  }

  if (dryRunButton) {
    dryRunButton.addEventListener("click", function (event) {
      event.preventDefault();
      var target = validTarget();
      if (!target) {
        showError(t("Bitte eine gültige Zielzeit im Wiederherstellungsfenster waehlen."));
        return;
      }
      var release = busy(dryRunButton);
      post({ target_time: wireTime(target), dry_run: true }).then(function (answer) {
        release();
        var d = answer.data;
        show(t("Vorschau"), [
          t("Trockenlauf erfolgreich."),
          t("Job-ID: ") + member(d, "job_id"),
          t("WAL-Segment: ") + member(d, "wal_segment"),
          t("LSN: ") + member(d, "lsn_start") + " \u2013 " + member(d, "lsn_end"),
          t("Segmente nach Ziel: ") + (d.segments_after === undefined || d.segments_after === null ? "0" : String(d.segments_after)),
          member(d, "message")
        ], false);
      }, function (err) {
        showError(err.message);
      });
    });
  }

  function closeConfirm() {
    if (confirmBox) confirmBox.hidden = true;
  }

  function syncConfirm() {
    if (!confirmSubmit || confirmSubmit.hasAttribute("data-busy")) return;
    confirmSubmit.disabled = !confirmInput || confirmInput.value !== dbName;
  }

  if (runButton && confirmBox) {
    runButton.addEventListener("click", function (event) {
      event.preventDefault();
      if (!validTarget()) {
        showError(t("Bitte eine gültige Zielzeit im Wiederherstellungsfenster waehlen."));
        return;
      }
      if (confirmInput) confirmInput.value = "";
      syncConfirm();
      confirmBox.hidden = false;
      if (confirmInput) confirmInput.focus();
    });
    if (confirmInput) confirmInput.addEventListener("input", syncConfirm);
    if (confirmCancel) {
      confirmCancel.addEventListener("click", function (event) {
        event.preventDefault();
        closeConfirm();
      });
    }
    if (confirmSubmit) {
      confirmSubmit.addEventListener("click", function (event) {
        event.preventDefault();
        if (!confirmInput || confirmInput.value !== dbName) return;
        if (!canRestore) {
          showError(t("Keine Berechtigung: jobs.trigger fehlt."));
          return;
        }
        var target = validTarget();
        if (!target) {
          showError(t("Bitte eine gültige Zielzeit im Wiederherstellungsfenster waehlen."));
          return;
        }
        var release = busy(confirmSubmit, syncConfirm);
        post({ target_time: wireTime(target), dry_run: false, confirm_database_name: confirmInput.value })
          .then(function (answer) {
            release();
            closeConfirm();
            var d = answer.data;
            var message = d.message === undefined || d.message === null || d.message === ""
              ? t("Der Agent holt den Auftrag beim naechsten Heartbeat ab.") : String(d.message);
            show(t("Restore gestartet"), [
              t("Restore angefordert (HTTP ") + answer.status + ").",
              t("Job-ID: ") + member(d, "job_id"),
              t("Status: ") + member(d, "status"),
              message
            ], false);
          }, function (err) {
            showError(err.message);
          });
      });
    }
  }
})();
