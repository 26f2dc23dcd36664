#include "test/support/standin_server.hpp"

#include <cstdlib>

#include "internal/platform/base/log.hpp"
#include "internal/platform/http/request.hpp"

namespace pellomar::test {

LoopbackServer::LoopbackServer(platform::http::Handler handler) {
  platform::http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.read_timeout = base::seconds(120);
  o.write_timeout = base::seconds(120);
  // A stand-in bounds what it reads by the limit it passes to read_body;
  // the server's default of 1 MiB would cut a larger upload short, and the
  // connection would then close with the rest unread, which the client may
  // see as a reset instead of the answer.
  server_ = std::make_unique<platform::http::Server>(
      o, [h = std::move(handler)](platform::http::ResponseWriter& w, platform::http::Request& r) {
        r.set_body_limit(platform::http::kNoBodyLimit);
        h(w, r);
      });
  if (Status st = server_->listen(); !st.ok()) log::fatalf("stand-in server: %v", st.error());
  address_ = server_->local_address();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

LoopbackServer::~LoopbackServer() {
  server_->shutdown(Duration::zero());
  thread_.join();
}

}  // namespace pellomar::test
