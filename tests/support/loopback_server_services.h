#pragma once

// A HostServer's services for tests and benchmarks that reach it over real TLS on loopback: its queues and
// registry, the program's own TLS listener and file-transfer engines, and recording fakes for the desktop a
// phone on loopback cannot reach (input and pointer). Callers add what their case needs (a streamer, an
// advertiser).

#include <cstdint>
#include <memory>
#include <utility>

#include "base/serial_queue.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_input_sink.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "server/service_advertiser.h"
#include "server/tls_server_listener.h"
#include "transfer/file_transfer_engine.h"

namespace velorine::testing {

inline server::HostServer::Services loopbackServerServices(std::shared_ptr<base::SerialQueue> queue,
                                                           std::shared_ptr<base::Executor> main,
                                                           std::shared_ptr<server::DeviceRegistry> registry) {
  server::HostServer::Services services;
  services.makeListener = server::tlsListenerFactory(queue);
  services.makeTransfer = transfer::fileTransferFactory();
  services.queue = std::move(queue);
  services.main = std::move(main);
  services.registry = std::move(registry);
  services.input = std::make_shared<fakes::FakeInputSink>();
  services.cursor = std::make_shared<fakes::FakeCursorProvider>();
  return services;
}

// An advertiser that only notes the port the server listens on (on the server's queue), for callers that connect
// to it straight away instead of browsing for it.
class PortAdvertiser final : public server::ServiceAdvertiser {
 public:
  explicit PortAdvertiser(std::shared_ptr<std::uint16_t> port) : port_(std::move(port)) {}
  void start(server::ServiceDescription service) override { *port_ = service.port; }
  void stop() override {}

 private:
  std::shared_ptr<std::uint16_t> port_;
};

// Stops `server` and lets go of it on `queue`, its queue, where nothing of it can still be running: were a
// task's hold the last one, the server and its queue would end on the queue's own thread, which may then
// outlive the test.
inline void stopAndRelease(std::shared_ptr<server::HostServer>& server, base::SerialQueue& queue) {
  server->stop();
  queue.sync([&] { server.reset(); });
}

}  // namespace velorine::testing
