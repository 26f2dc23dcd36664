#include "test/support/standin_server.hpp"

#include <cstdlib>

#include "internal/platform/base/log.hpp"

namespace pellomar::test {

LoopbackServer::LoopbackServer(platform::http::Handler handler) {
  platform::http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.read_timeout = base::seconds(120);
  o.write_timeout = base::seconds(120);
  server_ = std::make_unique<platform::http::Server>(o, std::move(handler));
  if (Status st = server_->listen(); !st.ok()) log::fatalf("stand-in server: %v", st.error());
  address_ = server_->local_address();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

LoopbackServer::~LoopbackServer() {
  server_->shutdown(Duration::zero());
  thread_.join();
}

}  // namespace pellomar::test
