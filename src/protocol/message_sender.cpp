#include "protocol/message_sender.h"

#include <string>

#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/frame.h"

namespace velorine::protocol {

base::Bytes encodeServerFrame(const ServerMessage& message) {
  // The text is written straight after the header, so a chunk's Base64 is copied once, not twice.
  base::Bytes frame(kFrameHeaderLength + 1);
  sharedEncoder().encodeAppending(message, frame);
  completeFrame(FrameKind::control, frame);
  return frame;
}

void send(FramedConnection& connection, const ServerMessage& message) {
  connection.send(encodeServerFrame(message));
}

}  // namespace velorine::protocol
