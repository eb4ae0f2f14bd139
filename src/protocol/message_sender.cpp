#include "protocol/message_sender.h"

#include <string>

#include "protocol/coding.h"
#include "protocol/frame.h"

namespace velorine::protocol {

base::Bytes encodeServerFrame(const ServerMessage& message) {
  const std::optional<std::string> text = sharedEncoder().encode(message);
  return makeFrame(FrameKind::control, text ? base::asBytes(*text) : base::ByteView{});
}

void send(FramedConnection& connection, const ServerMessage& message) {
  connection.send(encodeServerFrame(message));
}

}  // namespace velorine::protocol
