// The console's service worker. It keeps the shell (style sheet, script and
// the sign-in page) so that a lost network shows the sign-in page instead of
// the browser's error. Answers are never added after installation: pages
// carry live state and form tokens. A new shell needs a new cache name here.
"use strict";

var CACHE = "pellomar-shell-v2";
var SHELL = ["/static/tokens.css", "/static/app.js", "/login"];

self.addEventListener("install", function (event) {
  event.waitUntil(
    caches.open(CACHE).then(function (cache) {
      return cache.addAll(SHELL);
    }).then(function () {
      return self.skipWaiting();
    })
  );
});

self.addEventListener("activate", function (event) {
  event.waitUntil(
    caches.keys().then(function (names) {
      return Promise.all(names.filter(function (name) {
        return name !== CACHE;
      }).map(function (name) {
        return caches.delete(name);
      }));
    }).then(function () {
      return self.clients.claim();
    })
  );
});

self.addEventListener("fetch", function (event) {
  var request = event.request;
  if (request.method !== "GET") return;
  var url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname.indexOf("/api/") === 0) return;

  // The sign-in page goes to the network too while there is one: its copy
  // in the cache holds the form token of the day it was cached, which the
  // server no longer accepts once it has expired.
  if (url.pathname.indexOf("/admin/") === 0 || url.pathname === "/login") {
    event.respondWith(
      fetch(request).catch(function () {
        return caches.match("/login").then(function (cached) {
          return cached || Response.error();
        });
      })
    );
    return;
  }

  event.respondWith(
    caches.match(request).then(function (cached) {
      return cached || fetch(request);
    })
  );
});
