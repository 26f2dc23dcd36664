// The static front end's routes: GET /static/ serves the compiled-in tree
// (web::StaticFS) through the platform's file server, and GET /sw.js serves
// the service worker from the root, so that its scope can be the whole
// console; GET /favicon.ico answers with the application icon, for the
// browser's own request of documents that name no icon (PDFs, JSON). All
// are public: the sign-in page needs the style sheet before
// anyone is signed in, and the files hold nothing secret.
#pragma once

#include "internal/platform/http/router.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The handler of "GET /static/" (GET patterns also answer HEAD); the file
// server hashes the tree once when this is called.
http::Handler staticFilesHandler();
// The handler of "GET /sw.js".
void handleServiceWorker(http::ResponseWriter& w, http::Request& r);
// The handler of "GET /favicon.ico": icon.svg as image/svg+xml.
void handleFavicon(http::ResponseWriter& w, http::Request& r);

}  // namespace pellomar::api
