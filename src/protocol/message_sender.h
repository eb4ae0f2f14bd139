#pragma once

// The one way the host sends a control message: encode with the shared encoder, frame it as a control
// frame, hand the frame to the connection.

#include "base/bytes.h"
#include "protocol/framed_connection.h"
#include "protocol/server_message.h"

namespace velorine::protocol {

// The control frame for `message`. A message that cannot be encoded (a floating value that is not finite)
// still produces a frame, with an empty payload: 00 00 00 01 01. The phone skips it; nothing is logged,
// since the only cause is a value the host computed, not anything the phone sent.
base::Bytes encodeServerFrame(const ServerMessage& message);

// encodeServerFrame, then FramedConnection::send. Safe from any thread, like send itself.
void send(FramedConnection& connection, const ServerMessage& message);

}  // namespace velorine::protocol
