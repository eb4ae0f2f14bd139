#pragma once

#include <memory>

#include "server/listener.h"

namespace velorine::base {
class SerialQueue;
}

namespace velorine::server {

// Listeners on every IPv6 and IPv4 address of the host (IPv4 alone without IPv6), TLS 1.2 with one
// pre-shared key per credential, on the io_context of `queue` (the server queue). Call the factory and the
// listeners it makes on that queue.
ListenerFactory tlsListenerFactory(std::shared_ptr<base::SerialQueue> queue);

}  // namespace velorine::server
