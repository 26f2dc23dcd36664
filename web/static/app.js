// Behaviour of every shell page: sidebar, menu, theme, confirmation dialog,
// row links, toasts, run indicators, status strip, navigation groups, copy
// buttons, double-submission guard, action menus, tables and bulk actions.
// Each part sets itself up only when its elements are on the page. Every
// text carries its English beside the German; the page's language (the root
// element's lang) picks one. Text from the server is always set as text,
// never as markup.
(function () {
  "use strict";

  var root = document.documentElement;
  var SVG_NS = "http://www.w3.org/2000/svg";
  var ENGLISH = root.getAttribute("lang") === "en";
  function tr(german, english) {
    return ENGLISH ? english : german;
  }

  // ---- small helpers ----

  function store(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch (e) {
      // Storage may be switched off; the page works without memory.
    }
  }

  function stored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // A stroke icon on a 24-unit box from path data.
  function strokeIcon(className, paths) {
    var svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("class", className);
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("width", "14");
    svg.setAttribute("height", "14");
    svg.setAttribute("fill", "none");
    svg.setAttribute("stroke", "currentColor");
    svg.setAttribute("stroke-width", "2");
    svg.setAttribute("stroke-linecap", "round");
    svg.setAttribute("stroke-linejoin", "round");
    svg.setAttribute("aria-hidden", "true");
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG_NS, "path");
      p.setAttribute("d", d);
      svg.appendChild(p);
    });
    return svg;
  }

  function runDots() {
    var dots = el("span", "run-dots");
    dots.setAttribute("aria-hidden", "true");
    for (var i = 0; i < 3; i++) dots.appendChild(el("span"));
    return dots;
  }

  function runSpinner() {
    var svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("class", "run-spinner");
    svg.setAttribute("width", "12");
    svg.setAttribute("height", "12");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("aria-hidden", "true");
    var c = document.createElementNS(SVG_NS, "circle");
    c.setAttribute("cx", "8");
    c.setAttribute("cy", "8");
    c.setAttribute("r", "6");
    c.setAttribute("fill", "none");
    c.setAttribute("stroke", "currentColor");
    c.setAttribute("stroke-width", "2");
    c.setAttribute("stroke-dasharray", "20 14");
    svg.appendChild(c);
    return svg;
  }

  function getJSON(url) {
    return fetch(url, { headers: { Accept: "application/json" }, credentials: "same-origin", cache: "no-store" })
      .then(function (res) {
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.json();
      });
  }

  function showToast(kind, message) {
    var content = document.querySelector(".app-content") || document.body;
    var toast = el("div", "toast toast-" + kind);
    toast.setAttribute("role", "status");
    toast.appendChild(el("span", "toast-message", message));
    var close = el("button", "toast-close", "\u00d7");
    close.type = "button";
    close.setAttribute("data-dismiss", "");
    close.setAttribute("aria-label", "Schließen");
    toast.appendChild(close);
    content.insertBefore(toast, content.firstChild);
    return toast;
  }

  // ---- 1. sidebar collapse ----

  var sidebarToggle = document.getElementById("sidebar-toggle");
  if (sidebarToggle) {
    var syncSidebar = function () {
      sidebarToggle.setAttribute("aria-expanded", root.classList.contains("sidebar-collapsed") ? "false" : "true");
    };
    syncSidebar();
    sidebarToggle.addEventListener("click", function () {
      var collapsed = root.classList.toggle("sidebar-collapsed");
      store("pellomar-sidebar", collapsed ? "collapsed" : null);
      syncSidebar();
    });
  }

  // ---- 2. menu on narrow screens ----

  var mobileToggle = document.getElementById("mobile-nav-toggle");
  var nav = document.querySelector(".app-nav");
  if (mobileToggle && nav) {
    var setMenu = function (open) {
      nav.classList.toggle("mobile-open", open);
      mobileToggle.setAttribute("aria-expanded", open ? "true" : "false");
    };
    setMenu(false);
    mobileToggle.addEventListener("click", function () {
      setMenu(!nav.classList.contains("mobile-open"));
    });
    nav.addEventListener("click", function (event) {
      if (event.target.closest("a") && window.matchMedia("(max-width: 768px)").matches) setMenu(false);
    });
  }

  // ---- 3. theme ----

  var themeToggle = document.getElementById("theme-toggle");
  if (themeToggle) {
    var THEME_ICONS = { system: "\u263C", dark: "\u263E", light: "\u2600" };
    var NEXT_THEME = { system: "dark", dark: "light", light: "system" };
    var currentTheme = function () {
      var t = root.getAttribute("data-theme");
      return t === "dark" || t === "light" ? t : "system";
    };
    var drawTheme = function () {
      var icon = themeToggle.querySelector(".theme-toggle-icon") || themeToggle;
      icon.textContent = THEME_ICONS[currentTheme()];
    };
    drawTheme();
    themeToggle.addEventListener("click", function () {
      var next = NEXT_THEME[currentTheme()];
      if (next === "system") {
        root.removeAttribute("data-theme");
        store("pellomar-theme", null);
      } else {
        root.setAttribute("data-theme", next);
        store("pellomar-theme", next);
      }
      drawTheme();
    });
  }

  // ---- 4. confirmation dialog ----

  var dialog = null;

  function buildDialog() {
    var backdrop = el("div", "dialog-backdrop");
    backdrop.hidden = true;
    var box = el("div", "dialog");
    box.setAttribute("role", "alertdialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-labelledby", "pellomar-confirm-title");
    box.setAttribute("aria-describedby", "pellomar-confirm-message");
    var title = el("h2", "dialog-title", tr("Bestätigen", "Confirm"));
    title.id = "pellomar-confirm-title";
    var message = el("p", "dialog-message");
    message.id = "pellomar-confirm-message";
    var actions = el("div", "dialog-actions");
    var cancel = el("button", "btn btn-secondary", tr("Abbrechen", "Cancel"));
    cancel.type = "button";
    var ok = el("button", "btn btn-danger", tr("Bestätigen", "Confirm"));
    ok.type = "button";
    actions.appendChild(cancel);
    actions.appendChild(ok);
    box.appendChild(title);
    box.appendChild(message);
    box.appendChild(actions);
    backdrop.appendChild(box);
    document.body.appendChild(backdrop);

    var d = { backdrop: backdrop, message: message, cancel: cancel, ok: ok, onConfirm: null, returnFocus: null };
    d.close = function (confirmed) {
      var action = d.onConfirm;
      var focus = d.returnFocus;
      d.onConfirm = null;
      d.returnFocus = null;
      backdrop.hidden = true;
      if (confirmed && action) {
        action();
      } else if (focus && typeof focus.focus === "function") {
        focus.focus();
      }
    };
    cancel.addEventListener("click", function () { d.close(false); });
    ok.addEventListener("click", function () { d.close(true); });
    backdrop.addEventListener("click", function (event) {
      if (event.target === backdrop) d.close(false);
    });
    backdrop.addEventListener("keydown", function (event) {
      if (event.key === "Escape") {
        event.preventDefault();
        d.close(false);
      } else if (event.key === "Tab") {
        // Keep the focus on the two buttons while the dialog is open.
        event.preventDefault();
        (document.activeElement === cancel ? ok : cancel).focus();
      }
    });
    return d;
  }

  function confirmThen(message, returnFocus, action) {
    if (!dialog) dialog = buildDialog();
    dialog.message.textContent = message;
    dialog.onConfirm = action;
    dialog.returnFocus = returnFocus;
    dialog.backdrop.hidden = false;
    dialog.cancel.focus();
  }

  // Capture phase: the click is stopped before any other handler sees it.
  document.addEventListener("click", function (event) {
    var target = event.target.closest ? event.target.closest("[data-confirm]") : null;
    if (!target) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    confirmThen(target.getAttribute("data-confirm"), target, function () {
      target.removeAttribute("data-confirm");
      target.click();
    });
  }, true);

  // A button that prints the page (pages may run no inline script).
  document.addEventListener("click", function (event) {
    var target = event.target.closest ? event.target.closest("[data-print]") : null;
    if (!target) return;
    event.preventDefault();
    window.print();
  });

  // ---- 5. row links, 6. toasts, 10. copy buttons ----

  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target.closest) return;

    var dismiss = target.closest("[data-dismiss]");
    if (dismiss) {
      var toast = dismiss.closest(".toast");
      if (toast) toast.remove();
      return;
    }

    var copy = target.closest("[data-copy-target]");
    if (copy) {
      copyFrom(copy);
      return;
    }

    var row = target.closest("[data-href]");
    if (row) {
      var blocker = target.closest("button, a, input, select, textarea, label, form, [onclick], [data-action-menu]");
      if (blocker && (blocker === row || row.contains(blocker))) return;
      window.location.href = row.getAttribute("data-href");
    }
  });

  function copyFrom(button) {
    var source = document.getElementById(button.getAttribute("data-copy-target"));
    if (!source) return;
    var text = "value" in source && (source.tagName === "INPUT" || source.tagName === "TEXTAREA")
      ? source.value : source.textContent;
    var done = function () {
      var before = Array.prototype.slice.call(button.childNodes);
      button.textContent = tr("Kopiert", "Copied");
      button.disabled = true;
      window.setTimeout(function () {
        button.replaceChildren.apply(button, before);
        button.disabled = false;
      }, 1500);
    };
    var fallback = function () {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.opacity = "0";
      area.style.pointerEvents = "none";
      document.body.appendChild(area);
      area.select();
      try {
        document.execCommand("copy");
      } catch (e) {
        // Nothing more to try; the text stays selectable on the page.
      }
      area.remove();
      done();
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  }

  // ---- 7. run indicators ----

  var RUN_TERMINAL = { completed: true, failed: true, timed_out: true, cancelled: true };
  var RUN_LOOK = {
    pending: { tone: "info", label: tr("Angefordert", "Requested") },
    claimed: { tone: "info", label: tr("Läuft", "Running") },
    completed: { tone: "success", label: tr("Fertig", "Done") },
    failed: { tone: "danger", label: tr("Fehler", "Failed") },
    timed_out: { tone: "danger", label: tr("Zeitüberschreitung", "Timed out") },
    cancelled: { tone: "neutral", label: tr("Abgebrochen", "Cancelled") },
    stale: { tone: "warning", label: tr("Hängt?", "Stuck?") }
  };
  var RUN_KIND_PREFIX = {
    drill: "Drill",
    pitr_restore: "PITR",
    mysql_pitr: "PITR",
    restore_test: tr("Restore-Test", "Restore test"),
    restore_to_db: "Restore"
  };
  var RUN_SHOW_TERMINAL_MS = 8000;
  var RUN_HIDE_AFTER_MS = 3000;
  var RUN_POLL_MS = 2500;

  var runRows = {};
  document.querySelectorAll(".run-indicator[data-run-for]").forEach(function (node) {
    runRows[node.getAttribute("data-run-for")] = { node: node, terminalShown: null, hideTimer: null };
  });
  var runTimer = null;
  var runTriggers = 0;

  function runElapsed(since) {
    var secs = Math.max(0, Math.floor((Date.now() - since) / 1000));
    if (secs < 60) return secs + "s";
    return Math.floor(secs / 60) + "m " + (secs % 60) + "s";
  }

  function hideRun(row) {
    if (row.hideTimer !== null) {
      window.clearTimeout(row.hideTimer);
      row.hideTimer = null;
    }
    row.node.replaceChildren();
    row.node.hidden = true;
  }

  function drawRunPill(row, entry) {
    var look = RUN_LOOK[entry.state];
    var pill = el("span", "pill pill-" + look.tone + " run-pill");
    if (entry.state === "claimed") pill.appendChild(runSpinner());
    var prefix = RUN_KIND_PREFIX[entry.kind];
    pill.appendChild(el("span", "run-label", prefix ? prefix + " · " + look.label : look.label));
    if (entry.state === "pending" || entry.state === "claimed") pill.appendChild(runDots());
    if (entry.state === "claimed") {
      var claimed = Date.parse(entry.claimed_at || "");
      if (!isNaN(claimed)) pill.appendChild(el("span", "run-elapsed", runElapsed(claimed)));
    }
    if ((entry.state === "failed" || entry.state === "timed_out") && entry.error) pill.title = String(entry.error);
    row.node.replaceChildren(pill);
    row.node.hidden = false;
  }

  function drawRunEntry(row, entry) {
    if (!entry || !RUN_LOOK[entry.state]) {
      hideRun(row);
      row.terminalShown = null;
      return;
    }
    if (!RUN_TERMINAL[entry.state]) {
      if (row.hideTimer !== null) {
        window.clearTimeout(row.hideTimer);
        row.hideTimer = null;
      }
      row.terminalShown = null;
      drawRunPill(row, entry);
      return;
    }
    // A finished run shows briefly, and only when it has just finished;
    // the same completion is not shown a second time by a later poll.
    var key = entry.state + "|" + (entry.completed_at || "");
    if (row.terminalShown === key) return;
    var completed = Date.parse(entry.completed_at || "");
    if (isNaN(completed) || Date.now() - completed >= RUN_SHOW_TERMINAL_MS) {
      hideRun(row);
      row.terminalShown = key;
      return;
    }
    drawRunPill(row, entry);
    row.terminalShown = key;
    row.hideTimer = window.setTimeout(function () {
      row.hideTimer = null;
      row.node.replaceChildren();
      row.node.hidden = true;
    }, RUN_HIDE_AFTER_MS);
  }

  function scheduleRunPoll() {
    if (runTimer === null) runTimer = window.setTimeout(pollRunStatus, RUN_POLL_MS);
  }

  function stopRunPoll() {
    if (runTimer !== null) {
      window.clearTimeout(runTimer);
      runTimer = null;
    }
  }

  function pollRunStatus() {
    runTimer = null;
    if (document.hidden) {
      scheduleRunPoll();
      return;
    }
    var started = runTriggers;
    getJSON("/admin/databases/run-status").then(function (data) {
      // A trigger since this poll began makes its answer out of date: it
      // could remove the pill that the trigger has just drawn.
      if (started !== runTriggers) return;
      var entries = {};
      (data && Array.isArray(data.databases) ? data.databases : []).forEach(function (e) {
        if (e && e.database_id !== undefined) entries[String(e.database_id)] = e;
      });
      var active = false;
      Object.keys(runRows).forEach(function (id) {
        var entry = entries[id];
        if (entry && (entry.state === "pending" || entry.state === "claimed")) active = true;
        drawRunEntry(runRows[id], entry);
      });
      if (active) scheduleRunPoll();
    }, function () {
      if (started === runTriggers) scheduleRunPoll();
    });
  }

  function errorPageHeadline(html) {
    try {
      var doc = new DOMParser().parseFromString(html, "text/html");
      var title = doc.querySelector(".card-title");
      var text = title ? title.textContent.trim() : "";
      return text || null;
    } catch (e) {
      return null;
    }
  }

  function triggerBackupNow(form) {
    var fallback = tr("Sofort-Backup konnte nicht angefordert werden.", "The immediate backup could not be requested.");
    var idField = form.elements.namedItem("database_id");
    var id = idField ? idField.value : "";
    var row = runRows[id];
    runTriggers++;
    stopRunPoll();
    if (row) {
      row.terminalShown = null;
      drawRunEntry(row, { state: "pending", kind: "backup_now" });
    }
    var restart = function () {
      stopRunPoll();
      pollRunStatus();
    };
    var failed = function (message) {
      if (row) hideRun(row);
      showToast("danger", message || fallback);
      restart();
    };
    fetch(form.action, {
      method: "POST",
      body: new URLSearchParams(new FormData(form)),
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      credentials: "same-origin"
    }).then(function (res) {
      if (res.ok) {
        restart();
        return null;
      }
      return res.text().then(function (body) {
        failed(errorPageHeadline(body));
      }, function () {
        failed(null);
      });
    }, function () {
      failed(null);
    });
  }

  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (!form.hasAttribute || !form.hasAttribute("data-backup-now")) return;
    event.preventDefault();
    triggerBackupNow(form);
  });

  if (Object.keys(runRows).length > 0) pollRunStatus();

  // ---- 8. status strip ----

  // The page names the route to read only when the console serves it, so
  // an installation without it makes no request that can only fail.
  var strip = document.getElementById("status-strip");
  var stripSource = strip ? strip.getAttribute("data-src") : null;
  var STRIP_POLL_MS = 20000;
  var STRIP_TONES = { green: true, yellow: true, red: true };
  var STRIP_ICONS = {
    agents: ["M4 5h16v6H4z", "M4 13h16v6H4z", "M8 8h.01", "M8 16h.01"],
    backups: ["M12 3v4", "M12 17v4", "M3 12h4", "M17 12h4", "M5.6 5.6l2.8 2.8", "M15.6 15.6l2.8 2.8",
      "M5.6 18.4l2.8-2.8", "M15.6 8.4l2.8-2.8"],
    failed: ["M12 3l10 18H2z", "M12 10v5", "M12 18h.01"],
    recovery: ["M21 12a9 9 0 1 1-2.6-6.4", "M21 4v5h-5"]
  };
  var stripTimer = null;

  function stripItem(kind, tone, href, label, title, count, dots) {
    var a = el("a", "status-strip-item status-strip--" + (STRIP_TONES[tone] ? tone : "grey"));
    a.href = href;
    a.setAttribute("aria-label", label);
    a.title = title;
    a.appendChild(strokeIcon("status-strip-icon", STRIP_ICONS[kind]));
    if (count !== null) a.appendChild(el("span", "status-strip-count", count));
    if (dots) a.appendChild(runDots());
    return a;
  }

  function jobs(n) {
    return n + (n === 1 ? " Job" : " Jobs");
  }

  function drawStrip(data) {
    var items = [];
    if (data && data.agents) {
      var online = Number(data.agents.online) || 0;
      var total = Number(data.agents.total) || 0;
      items.push(stripItem("agents", data.agents.tone, "/admin/agents",
        tr("Agents: " + online + " von " + total + " online", "Agents: " + online + " of " + total + " online"),
        tr(online + " von " + total + " Agents online", online + " of " + total + " agents online"),
        online + "/" + total, false));
    }
    if (data && data.backups && Number(data.backups.running) > 0) {
      var running = Number(data.backups.running);
      items.push(stripItem("backups", "green", "/admin/jobs", tr("Laufende Jobs: ", "Running jobs: ") + running,
        jobs(running) + tr(" läuft", " running"), running, true));
    }
    if (data && data.failed && Number(data.failed.count) > 0) {
      var failedCount = Number(data.failed.count);
      items.push(stripItem("failed", "red", "/admin/jobs", tr("Fehlgeschlagene Jobs (24h): ", "Failed jobs (24h): ") +
        failedCount, jobs(failedCount) + tr(" in den letzten 24 Stunden fehlgeschlagen", " failed in the last 24 hours"),
        failedCount, false));
    }
    if (data && data.recovery) {
      var age = data.recovery.age === undefined || data.recovery.age === null ? "" : String(data.recovery.age);
      var oldest = tr("Ältestes Backup: ", "Oldest backup: ") + age;
      items.push(stripItem("recovery", data.recovery.tone, "/admin/recoverability", oldest, oldest, null, false));
    }
    strip.replaceChildren.apply(strip, items);
  }

  function greyStrip() {
    strip.querySelectorAll(".status-strip-item").forEach(function (item) {
      item.classList.remove("status-strip--green", "status-strip--yellow", "status-strip--red");
      item.classList.add("status-strip--grey");
    });
  }

  function scheduleStrip() {
    if (stripTimer !== null) window.clearTimeout(stripTimer);
    stripTimer = window.setTimeout(function () {
      stripTimer = null;
      pollStrip();
    }, STRIP_POLL_MS);
  }

  var stripReads = 0;

  // The next read is due STRIP_POLL_MS after this one ends, so a slow
  // console is never asked again while it still answers.
  function pollStrip() {
    if (stripTimer !== null) window.clearTimeout(stripTimer);
    stripTimer = null;
    if (document.hidden) {
      scheduleStrip();
      return;
    }
    // Only the latest read draws and schedules, so a slow answer cannot
    // undo a newer one.
    var read = ++stripReads;
    getJSON(stripSource).then(function (data) {
      if (read !== stripReads) return;
      drawStrip(data);
      scheduleStrip();
    }, function () {
      if (read !== stripReads) return;
      greyStrip();
      scheduleStrip();
    });
  }

  if (strip && stripSource) {
    pollStrip();
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) pollStrip();
    });
  }

  // ---- 9. navigation groups ----

  ["betrieb", "nachweise", "einstellungen"].forEach(function (key) {
    var heading = document.querySelector('[data-nav-group="' + key + '"]');
    var body = document.querySelector('[data-nav-group-body="' + key + '"]');
    if (!heading || !body) return;
    var setOpen = function (open) {
      heading.classList.toggle("nav-group-collapsed", !open);
      heading.setAttribute("aria-expanded", open ? "true" : "false");
      body.hidden = !open;
    };
    var open = body.querySelector("a.active") !== null || stored("pellomar-nav-" + key) !== "collapsed";
    setOpen(open);
    heading.setAttribute("role", "button");
    heading.setAttribute("tabindex", "0");
    heading.setAttribute("aria-controls", body.id);
    var toggle = function () {
      var nowOpen = body.hidden;
      setOpen(nowOpen);
      store("pellomar-nav-" + key, nowOpen ? "expanded" : "collapsed");
    };
    heading.addEventListener("click", toggle);
    heading.addEventListener("keydown", function (event) {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        toggle();
      }
    });
  });

  // The active entry in view: the sidebar scrolls by itself, and on a short
  // window the entry of a page low in the list would lie below its fold.
  var sidebar = document.getElementById("app-sidebar");
  var activeLink = sidebar ? sidebar.querySelector(".app-nav a.active") : null;
  if (activeLink && sidebar.scrollHeight > sidebar.clientHeight) {
    var box = sidebar.getBoundingClientRect();
    var link = activeLink.getBoundingClientRect();
    if (link.bottom > box.bottom || link.top < box.top) {
      sidebar.scrollTop += link.top - box.top - (box.height - link.height) / 2;
    }
  }

  // ---- 11. double submission ----

  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (event.defaultPrevented || !form.getAttribute || form.hasAttribute("data-backup-now")) return;
    if ((form.getAttribute("method") || "get").toLowerCase() === "get") return;
    if (form.getAttribute("data-submitting") === "1") {
      event.preventDefault();
      return;
    }
    form.setAttribute("data-submitting", "1");
    var button = event.submitter;
    if (button && !button.name) {
      // A named button carries the action in its name and value, which a
      // disabled button would not send.
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
      button.setAttribute("data-submit-disabled", "1");
    }
  });

  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    document.querySelectorAll("form[data-submitting]").forEach(function (form) {
      form.removeAttribute("data-submitting");
    });
    document.querySelectorAll("[data-submit-disabled]").forEach(function (button) {
      button.disabled = false;
      button.removeAttribute("aria-busy");
      button.removeAttribute("data-submit-disabled");
    });
  });

  // ---- 12. action menus ----

  var openMenu = null;

  function closeMenu(focusTrigger) {
    if (!openMenu) return;
    var menu = openMenu;
    openMenu = null;
    menu.panel.hidden = true;
    menu.trigger.setAttribute("aria-expanded", "false");
    if (focusTrigger) menu.trigger.focus();
  }

  function placeMenu(menu) {
    var gap = 8;
    var panel = menu.panel;
    panel.style.position = "fixed";
    panel.style.left = "0px";
    panel.style.top = "0px";
    var t = menu.trigger.getBoundingClientRect();
    var w = panel.offsetWidth;
    var h = panel.offsetHeight;
    var left = Math.min(Math.max(t.right - w, gap), window.innerWidth - gap - w);
    var top = t.bottom + 4;
    if (top + h > window.innerHeight - gap) top = Math.max(gap, t.top - 4 - h);
    panel.style.left = Math.max(gap, left) + "px";
    panel.style.top = top + "px";
  }

  document.querySelectorAll("[data-action-menu]").forEach(function (container) {
    var trigger = container.querySelector(".action-menu__trigger");
    var panel = container.querySelector(".action-menu__panel");
    if (!trigger || !panel) return;
    var menu = { container: container, trigger: trigger, panel: panel };
    panel.hidden = true;
    trigger.setAttribute("aria-haspopup", "true");
    trigger.setAttribute("aria-expanded", "false");
    trigger.addEventListener("click", function (event) {
      event.preventDefault();
      if (openMenu === menu) {
        closeMenu(false);
        return;
      }
      closeMenu(false);
      panel.hidden = false;
      trigger.setAttribute("aria-expanded", "true");
      openMenu = menu;
      placeMenu(menu);
      var first = panel.querySelector("a[href], button:not([disabled]), [role='menuitem'], input, select");
      if (first) first.focus({ preventScroll: true });
    });
    panel.addEventListener("click", function (event) {
      if (event.target.closest("a, button, [role='menuitem']")) closeMenu(false);
    });
  });

  document.addEventListener("click", function (event) {
    if (openMenu && !openMenu.container.contains(event.target)) closeMenu(false);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && openMenu) closeMenu(true);
  });
  window.addEventListener("scroll", function () { closeMenu(false); }, true);
  window.addEventListener("resize", function () { closeMenu(false); });

  // ---- 13. tables ----

  var collator = new Intl.Collator("de", { sensitivity: "base", numeric: true });

  function cellValue(cell) {
    if (!cell) return "";
    return cell.hasAttribute("data-sort") ? cell.getAttribute("data-sort") : cell.textContent.trim();
  }

  function numberValue(v) {
    var n = parseFloat(String(v).trim().replace(",", "."));
    return isNaN(n) ? -Infinity : n;
  }

  function sortTable(table, th) {
    var descending = th.getAttribute("aria-sort") === "ascending";
    table.querySelectorAll("th[data-sort-key]").forEach(function (other) {
      if (other !== th) other.removeAttribute("aria-sort");
    });
    th.setAttribute("aria-sort", descending ? "descending" : "ascending");
    var index = th.cellIndex;
    var numeric = th.getAttribute("data-sort-type") === "number";
    Array.prototype.forEach.call(table.tBodies, function (tbody) {
      var rows = Array.prototype.slice.call(tbody.rows);
      rows.sort(function (a, b) {
        var x = cellValue(a.cells[index]);
        var y = cellValue(b.cells[index]);
        var c;
        if (numeric) {
          var nx = numberValue(x), ny = numberValue(y);
          c = nx === ny ? 0 : (nx < ny ? -1 : 1);
        } else {
          c = collator.compare(x, y);
        }
        return descending ? -c : c;
      });
      rows.forEach(function (row) { tbody.appendChild(row); });
    });
    applyTableFilters(table.closest(".card") || document);
  }

  // Search and the "unverified" filter of one card, applied together.
  function applyTableFilters(scope) {
    var search = scope.querySelector("[data-table-search]");
    var toggle = scope.querySelector('input[data-filter-toggle="unverified"]');
    var query = search ? search.value.trim().toLowerCase() : "";
    var onlyUnverified = !!(toggle && toggle.checked);
    scope.querySelectorAll("table").forEach(function (table) {
      Array.prototype.forEach.call(table.tBodies, function (tbody) {
        Array.prototype.forEach.call(tbody.rows, function (row) {
          var keep = true;
          if (query) {
            var marked = row.querySelectorAll("[data-searchable]");
            var text = marked.length === 0 ? row.textContent
              : Array.prototype.map.call(marked, function (c) { return c.textContent; }).join(" ");
            keep = text.toLowerCase().indexOf(query) !== -1;
          }
          if (keep && onlyUnverified && row.getAttribute("data-verified") === "1") keep = false;
          row.hidden = !keep;
        });
      });
    });
  }

  document.querySelectorAll("table.js-sortable").forEach(function (table) {
    table.querySelectorAll("th[data-sort-key]").forEach(function (th) {
      if (!th.hasAttribute("tabindex")) th.setAttribute("tabindex", "0");
      th.addEventListener("click", function () { sortTable(table, th); });
      th.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          sortTable(table, th);
        }
      });
    });
  });
  document.querySelectorAll("[data-table-search]").forEach(function (input) {
    input.addEventListener("input", function () { applyTableFilters(input.closest(".card") || document); });
  });
  document.querySelectorAll('input[data-filter-toggle="unverified"]').forEach(function (input) {
    input.addEventListener("change", function () { applyTableFilters(input.closest(".card") || document); });
  });
  document.querySelectorAll("select.history-filter-select, [data-submit-on-change]").forEach(function (select) {
    select.addEventListener("change", function () {
      var form = select.form;
      if (!form) return;
      if (typeof form.requestSubmit === "function") form.requestSubmit();
      else form.submit();
    });
  });

  // The history's object picker fills the one hidden filter its prefix
  // names ("db:" or "ag:"); its own value is never sent.
  document.querySelectorAll("select[data-history-object]").forEach(function (select) {
    select.addEventListener("change", function () {
      var form = select.form;
      if (!form) return;
      var db = form.elements.namedItem("database_id");
      var ag = form.elements.namedItem("agent_id");
      if (db) db.value = "";
      if (ag) ag.value = "";
      var v = select.value;
      if (v.indexOf("db:") === 0 && db) db.value = v.slice(3);
      if (v.indexOf("ag:") === 0 && ag) ag.value = v.slice(3);
      if (typeof form.requestSubmit === "function") form.requestSubmit();
      else form.submit();
    });
  });
  document.querySelectorAll("[data-history-mode]").forEach(function (button) {
    button.addEventListener("click", function () {
      var mode = button.getAttribute("data-history-mode");
      var card = button.closest(".card") || document;
      card.querySelectorAll("[data-history-chart]").forEach(function (chart) {
        chart.hidden = chart.getAttribute("data-history-chart") !== mode;
      });
    });
  });

  // ---- 14. bulk actions ----

  var bulkForm = document.getElementById("bulk-actions-form");
  if (bulkForm) {
    var BULK_LABELS = {
      pause: tr("Pausieren", "Pause"),
      resume: tr("Reaktivieren", "Resume"),
      backup_now: tr("Backup jetzt", "Back up now"),
      set_schedule: tr("Zeitplan setzen", "Set schedule")
    };
    var field = function (name) {
      return document.getElementById(name) || bulkForm.elements.namedItem(name);
    };
    var bulkAction = field("bulk-action");
    var bulkIds = field("bulk-ids");
    var bulkCount = document.getElementById("bulk-count");
    var selectAll = document.getElementById("bulk-select-all");
    var boxes = function () {
      return Array.prototype.slice.call(document.querySelectorAll("input.db-bulk-checkbox"));
    };
    var selected = function () {
      return boxes().filter(function (b) { return b.checked; });
    };
    var syncBulk = function () {
      var all = boxes();
      var n = selected().length;
      bulkForm.hidden = n === 0;
      if (bulkCount) bulkCount.textContent = n + tr(" ausgewählt", " selected");
      if (selectAll) selectAll.checked = all.length > 0 && n === all.length;
    };
    document.addEventListener("change", function (event) {
      var t = event.target;
      if (t === selectAll) {
        boxes().forEach(function (b) { b.checked = selectAll.checked; });
        syncBulk();
      } else if (t.classList && t.classList.contains("db-bulk-checkbox")) {
        syncBulk();
      }
    });
    document.addEventListener("click", function (event) {
      var button = event.target.closest ? event.target.closest("[data-bulk-action]") : null;
      if (!button) return;
      event.preventDefault();
      var ids = selected().map(function (b) { return b.value; });
      if (ids.length === 0) return;
      var action = button.getAttribute("data-bulk-action");
      var label = BULK_LABELS[action] || action;
      confirmThen(ids.length + tr(" Datenbanken, ", " databases, ") + label, button, function () {
        if (bulkAction) bulkAction.value = action;
        if (bulkIds) bulkIds.value = ids.join(",");
        bulkForm.submit();
      });
    });
    syncBulk();
  }
})();
