#pragma once

// The phone's side of a connection, for tests and benchmarks: TCP to a loopback address, TLS with a
// pre-shared key, then frames in both directions. Blocking, one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "protocol/frame.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace velorine::testing {

enum class TlsVersion { tls12, tls13 };

struct TestClientOptions {
  std::string identity;
  base::Bytes key;
  // The versions the client offers (inclusive range).
  TlsVersion minVersion = TlsVersion::tls12;
  TlsVersion maxVersion = TlsVersion::tls12;
  // TLS 1.2 cipher suites in OpenSSL's notation.
  std::string cipherList = "PSK-AES128-GCM-SHA256";
  // Offer this session for resumption (from TestClient::session() of an earlier connection).
  std::shared_ptr<ssl_session_st> resume;
  std::chrono::milliseconds timeout{5000};
  // After the handshake, the TLS records of each sendRaw leave in one system call instead of one each, as
  // a phone's TLS stack sends them: for a benchmark whose phone must cost less than the host.
  bool batchWrites = false;
};

class TestClient {
 public:
  struct Frame {
    std::uint8_t kind = 0;
    base::Bytes payload;
  };
  enum class ReadStatus { frame, closed, timeout, error };
  struct ReadResult {
    ReadStatus status = ReadStatus::error;
    Frame frame;
  };

  // Connects and completes the handshake. On failure returns nullptr and, when asked, why.
  static std::unique_ptr<TestClient> connect(const std::string& address, std::uint16_t port,
                                             const TestClientOptions& options, std::string* error = nullptr);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool sendFrame(protocol::FrameKind kind, base::ByteView payload);
  bool sendRaw(base::ByteView bytes);
  ReadResult readFrame(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same into a frame the caller keeps: its payload's storage is reused, so a reader of many large
  // frames allocates (and faults in) nothing per frame.
  ReadStatus readFrame(Frame& into, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Reads and discards until the server ends the connection; false on timeout or error.
  bool waitForClose(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends close_notify and closes the socket.
  void close();
  // Closes the socket without close_notify, as a phone does when it loses its app or its network.
  void hangUp();
  // Asks for a TLS renegotiation inside the connection and runs it, as a hostile peer would. Returns why
  // it failed (OpenSSL's error text, "" if the server went along).
  std::string renegotiate();
  // Sends `count` encrypted records, each carrying the start of a ClientHello, in one write, as a peer
  // flooding the server with renegotiation attempts would. Encrypted with this connection's keys as the
  // next records after the handshake, so the client must have sent nothing since. False when it could not.
  bool sendRenegotiationFlood(int count);
  // Reads raw TLS records from the socket until the server closes it (or `timeout`) and counts the alert
  // records among them; -1 on timeout.
  int countAlertsUntilClose(std::chrono::milliseconds timeout);

  // The TCP socket, for tests that look at the connection from outside TLS.
  int socket() const { return fd_; }
  std::string cipherName() const;
  std::string protocolVersion() const;
  bool sessionReused() const;
  std::shared_ptr<ssl_session_st> session() const;

 private:
  TestClient() = default;
  // Makes sure at least `count` bytes are buffered. Returns the status that stopped it.
  ReadStatus fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::unique_ptr<TestClientOptions> options_;
  std::chrono::milliseconds timeout_{5000};
  base::Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace velorine::testing
