#pragma once

namespace velorine::server {

// One concern of the host server (the stream, the pointer, remote input, file transfers, the clipboard,
// ...): an object with its own state, owned by the server and living exactly as long as it. It reaches the
// server only through the ServerContext it is given, and the server tells it of the two events every
// concern has to answer through this contract, so that a new concern adds itself to one list instead of
// lines in the server's teardown.
//
// Both calls come on the server queue, to every concern in the order the server lists them (the order it
// made them in), and never re-entrantly. A concern must not send anything from them: the phone they are
// about is gone or going.
class ServerConcern {
 public:
  virtual ~ServerConcern() = default;

  // The identified client is gone: its connection closed, a newer hello replaced it, or the server is
  // stopping. The concern lets go of everything it keeps for the client (timers, the streamer, held keys,
  // the client's transfer) and starts the next client afresh. The connection may already be out of the
  // server's tables (ServerContext::client() then answers nothing). Also called when there was no client,
  // so it must be harmless twice.
  virtual void clientLeft() = 0;

  // The server is stopping: every connection was cancelled and clientLeft has been called. The concern
  // ends what outlives a client (work of auxiliary connections, state of the whole run). The server may be
  // started again afterwards; the concern then starts as after its construction.
  virtual void serverStopped() = 0;
};

}  // namespace velorine::server
