// plm_bench_http_server ADDRESS [MAX_CONNECTIONS]
//
// Serves GET /health through the console's HTTP stack (Server + Router, the
// security headers every console answer carries) with a JSON body shaped
// like the real one, until SIGINT or SIGTERM. Prints "listening on ADDR"
// once it accepts connections, so the benchmark script knows when to start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server.hpp"

namespace http = pellomar::platform::http;

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  http::ServerOptions options{.address = address};
  if (argc > 2) options.max_connections = std::strtoul(argv[2], nullptr, 10);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  static const std::string kBody =
      "{\"commit\":\"0000000\",\"ha_enabled\":false,\"node_id\":\"\",\"role\":\"leader\",\"status\":\"ok\","
      "\"version\":\"0.1.0\"}\n";
  http::Router router;
  router.must_handle("GET /health", [](http::ResponseWriter& w, http::Request&) {
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    (void)w.write(kBody);
  });
  router.must_handle("GET /",
                     [](http::ResponseWriter& w, http::Request&) { http::write_text(w, 404, "404 page not found"); });
  http::Handler routes = router.handler();
  http::Handler with_headers = [routes](http::ResponseWriter& w, http::Request& r) {
    w.set("X-Content-Type-Options", "nosniff");
    w.set("X-Frame-Options", "DENY");
    w.set("Referrer-Policy", "same-origin");
    w.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    routes(w, r);
  };

  http::Server server(options, with_headers);
  if (auto st = server.listen(); !st.ok()) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.local_address().c_str());
  std::fflush(stdout);

  std::thread signals([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.shutdown(pellomar::platform::base::seconds(10));
  });
  auto st = server.serve();
  if (!st.ok()) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    std::_Exit(1);
  }
  signals.join();
  return 0;
}
