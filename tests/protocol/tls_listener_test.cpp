/*
 * Checks TLS-PSK listening, handshakes, framing and teardown by connecting real clients to a
 * listener on loopback. The host side runs on a serial queue. Its callbacks record what happened
 * under a mutex and signal a condition variable, while the test thread plays the phone and waits
 * with a bound before it compares the record. Most tests go through Host, which wraps transports
 * in framed connections; the transport tests hold a TlsTransport directly to control when it
 * reads. Work on the listener, connections and transports is handed to the queue with sync(),
 * teardown included, because the handlers there capture the fixture or the test's locals.
 */
#include "protocol/tls_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/serial_queue.h"
#include "base/thread_affinity.h"
#include "protocol/framed_connection.h"
#include "support/heap_usage.h"
#include "support/hex.h"
#include "support/test_client.h"

namespace velorine::protocol {
namespace {

using base::Bytes;
using testing::TestClient;
using testing::TestClientOptions;
using testing::TlsVersion;
using namespace std::chrono_literals;

// Byte i is seed + 13 * i, reduced modulo 256, so keyOf(1) starts 1, 14, 27 and its last byte is
// 404 mod 256 = 148. Two different seeds give keys that differ in every byte.
Bytes keyOf(std::uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

using velorine::testing::hex;

// The two credentials hosts are built from use seeds 1 and 2. Tests that need a key no such
// credential has take seed 3 or 9.
const Credential kPairing{"A1816C4D3C1527DACC1DB", keyOf(1)};
const Credential kPhone{"dev-0123456789ABCDEF", keyOf(2)};

// A failed query gives -1, which matches none of the values the tests expect, so it shows up as a
// mismatch and not as a plausible setting.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// What a host sends after "flood": frames of kFloodFrameSize + i bytes, each filled with the byte i; in
// all more than a loopback socket's send and receive buffers hold.
constexpr int kFloodFrames = 50;
// Fifty frames come to 50 * 204,800 + (0 + 1 + ... + 49) = 10,241,225 payload bytes. Because size
// and fill both depend on i, a lost, repeated or swapped frame is noticed.
constexpr std::size_t kFloodFrameSize = 200 * 1024;

// A host on a real server queue: a listener on loopback whose connections are wrapped in framed
// connections that greet with "ready", answer every control frame with "echo:" and the payload, and end
// the connection after answering "bye".
class Host {
 public:
  // Everything is set up in one queue task, with the handlers installed before listen(), so no
  // connection or failure can come in unrecorded. By the time the constructor returns, the port is
  // known and clients can connect.
  explicit Host(std::vector<Credential> credentials, TlsListener::Options options = {}) {
    queue_.sync([&] {
      listener_ = TlsListener::create(queue_.context(), tlsParameters(credentials).value(), options);
      listener_->onTransport([this](std::shared_ptr<TlsTransport> transport) { adopt(std::move(transport)); });
      listener_->onHandshakeFailure([this](const NetworkError& error) {
        std::lock_guard lock(mutex_);
        handshakeFailures_.push_back(error);
        changed_.notify_all();
      });
      // No notification here, unlike the other callbacks: tests don't wait for a listener failure,
      // they check that the list is empty after something else has happened. A test that waits for
      // one would need notify_all() added.
      listener_->onFailure([this](const NetworkError& error) {
        std::lock_guard lock(mutex_);
        listenerFailures_.push_back(error);
      });
      listener_->onAcceptPaused([this](const NetworkError& error) {
        std::lock_guard lock(mutex_);
        acceptPauses_.push_back(error);
        changed_.notify_all();
      });
      // Port 0 lets the kernel pick a free port, so hosts in tests running at the same time don't
      // collide. The port actually bound is read back afterwards.
      auto error = listener_->listen(asio::ip::address_v4::loopback(), 0);
      EXPECT_FALSE(error) << error->description();
      port_ = listener_->port();
      listenerFd_ = listener_->acceptor().native_handle();
    });
  }

  ~Host() {
    // The listener stops first so that no new connection is adopted during the loop. All of it
    // runs on the queue, where connections_ is used and the handlers run.
    queue_.sync([&] {
      listener_->stop();
      for (auto& connection : connections_) {
        // The handler captures this host, so it is removed before cancel() can report an end to
        // it.
        connection->setEventHandler(nullptr);
        connection->cancel();
      }
      connections_.clear();
      listener_.reset();
    });
  }

  // Stops the listener and listens again (on a fresh port), in one task on the queue.
  void restart() {
    // Putting both calls in one task means completions cancelled by stop() are delivered only when
    // the listener is already listening again, which is the case worth testing.
    queue_.sync([&] {
      listener_->stop();
      auto error = listener_->listen(asio::ip::address_v4::loopback(), 0);
      EXPECT_FALSE(error) << error->description();
      port_ = listener_->port();
    });
  }

  std::uint16_t port() const { return port_; }
  int listenerFd() const { return listenerFd_; }
  // The TCP socket of the first connection handed over (-1 before).
  int connectionFd() {
    std::lock_guard lock(mutex_);
    return connectionFd_;
  }
  std::size_t sendBacklog() {
    std::size_t backlog = 0;
    // connections_ has no lock of its own; it is touched on the queue, so the sum is made there
    // too. Connections that have ended stay in the list until the host is destroyed and are
    // counted as well.
    queue_.sync([&] {
      for (auto& connection : connections_) backlog += connection->sendBacklog();
    });
    return backlog;
  }

  // Waits (bounded) until `predicate` holds over the recorded state.
  template <class P>
  bool waitUntil(P predicate, std::chrono::milliseconds timeout = 10s) {
    // The predicate runs with mutex_ held. It must use the accessors ending in Unlocked: events()
    // or handedOver() would lock the same non-recursive mutex a second time.
    std::unique_lock lock(mutex_);
    // On a timeout this returns the predicate's last value, so false means the state was not
    // reached in time.
    return changed_.wait_for(lock, timeout, [&] { return predicate(); });
  }
  std::vector<std::string> events() {
    // Returns a copy made under the lock, so the caller can compare it at leisure while the queue
    // goes on appending.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t handedOver() {
    std::lock_guard lock(mutex_);
    return handedOver_;
  }
  std::vector<NetworkError> handshakeFailures() {
    std::lock_guard lock(mutex_);
    return handshakeFailures_;
  }
  std::vector<NetworkError> listenerFailures() {
    std::lock_guard lock(mutex_);
    return listenerFailures_;
  }
  std::vector<NetworkError>& acceptPausesUnlocked() { return acceptPauses_; }
  // Calls listen() again while listening.
  std::optional<NetworkError> listenAgain() {
    std::optional<NetworkError> error;
    queue_.sync([&] { error = listener_->listen(asio::ip::address_v4::loopback(), 0); });
    return error;
  }
  // Socket options of the first connection handed over: no-delay, keep-alive, idle, interval, count.
  std::vector<int> acceptedOptions() {
    std::lock_guard lock(mutex_);
    return acceptedOptions_;
  }
  // These accessors take no lock and the first two hand out references into the live record. They
  // are meant for predicates given to waitUntil(), which already holds the mutex.
  std::vector<std::string>& eventsUnlocked() { return events_; }
  std::vector<NetworkError>& failuresUnlocked() { return handshakeFailures_; }
  std::size_t handedOverUnlocked() const { return handedOver_; }

  // Lets a helper wait for the queue itself: an empty task passed to sync() returns after the work
  // queued ahead of it.
  base::SerialQueue& queue() { return queue_; }

 private:
  void adopt(std::shared_ptr<TlsTransport> transport) {
    // The descriptor and its options are read before the transport is moved into the framed
    // connection below.
    const int fd = transport->socket().native_handle();
    std::vector<int> options{intOption(fd, IPPROTO_TCP, TCP_NODELAY), intOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                             intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                             intOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
    auto connection = FramedConnection::create(std::move(transport), queue_);
    // The handler is stored in the connection, so a shared_ptr captured in it would be a cycle
    // that keeps the connection alive for good. The owning reference is the one in connections_.
    std::weak_ptr<FramedConnection> weak = connection;
    connection->setEventHandler([this, weak](FramedConnection::Event event) {
      auto self = weak.lock();
      std::string text;
      // The greeting goes out when the connection reports ready, ahead of any echo, so "ready" is
      // the first frame each client reads.
      if (std::holds_alternative<FramedConnection::Ready>(event)) {
        text = "ready";
        self->send(makeFrame(FrameKind::control, base::asBytes("ready")));
      } else if (auto* control = std::get_if<FramedConnection::Control>(&event)) {
        text = "control " + std::string(base::asText(control->payload));
        // An empty payload is answered with a bare "echo:". Video frames get no answer at all,
        // which tests rely on when they count replies.
        Bytes reply = base::toBytes("echo:");
        reply.insert(reply.end(), control->payload.begin(), control->payload.end());
        self->send(makeFrame(FrameKind::control, reply));
        if (base::asText(control->payload) == "flood") {
          // The frames are queued after the echo, in a single run of the handler. The client
          // therefore reads "echo:flood" first and then frames 0 to 49, and what the socket can't
          // take at once stays in the connection's backlog.
          for (int i = 0; i < kFloodFrames; ++i) {
            self->send(makeFrame(FrameKind::video, Bytes(kFloodFrameSize + i, static_cast<std::uint8_t>(i))));
          }
        }
        if (base::asText(control->payload) == "bye") {
          // Posted after the send, so the answer is written before the connection ends.
          queue_.post([weak] {
            if (auto c = weak.lock()) c->cancel();
          });
        }
      } else if (auto* video = std::get_if<FramedConnection::Video>(&event)) {
        // Just the size is recorded for video, so a 3,000,000 byte payload becomes "video 3000000"
        // and the record stays small.
        text = "video " + std::to_string(video->payload.size());
      } else if (auto* closed = std::get_if<FramedConnection::Closed>(&event)) {
        // An orderly end is recorded as plain "closed"; a failure adds its description, as in
        // "closed unknown frame kind 3". Tests that accept either compare the prefix.
        text = closed->error ? "closed " + closed->error->description() : "closed";
      }
      // Recorded last, after the sends above. A test that has seen "control flood" thus knows that
      // the echo and all fifty frames were already handed to the connection.
      std::lock_guard lock(mutex_);
      events_.push_back(text);
      changed_.notify_all();
    });
    connections_.push_back(connection);
    {
      std::lock_guard lock(mutex_);
      // The options and descriptor are kept for the first connection alone; later ones just raise
      // the count.
      if (handedOver_++ == 0) {
        acceptedOptions_ = options;
        connectionFd_ = fd;
      }
      changed_.notify_all();
    }
    // Started last, once the event handler is set and the connection is in the list and counted,
    // so its first event finds everything in place.
    connection->start();
  }

  // Declared first and so destroyed last: the listener and connections that use the queue are gone
  // before it is.
  base::SerialQueue queue_{"test.server"};
  std::shared_ptr<TlsListener> listener_;
  std::vector<std::shared_ptr<FramedConnection>> connections_;
  std::uint16_t port_ = 0;
  int listenerFd_ = -1;

  // Guards the members declared below it. The queue's callbacks write them and the test thread
  // reads them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<NetworkError> handshakeFailures_;
  std::vector<NetworkError> listenerFailures_;
  std::vector<NetworkError> acceptPauses_;
  std::size_t handedOver_ = 0;
  std::vector<int> acceptedOptions_;
  int connectionFd_ = -1;
};

// One row of the handshake matrix: what the client presents and offers, and whether the host must
// let it in.
struct ClientCase {
  std::string name;
  std::string identity;
  Bytes key;
  TlsVersion minVersion;
  TlsVersion maxVersion;
  std::string ciphers;
  bool succeeds;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages in place of a dump of the struct's bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// Each row that must fail differs from DeviceKey in a single respect, its identity, key, version
// range or cipher list, so the refusal can be put down to that one thing.
const std::vector<ClientCase> kHandshakeCases = {
    {"PairingKey", kPairing.identity, kPairing.key, TlsVersion::tls12, TlsVersion::tls12, "PSK-AES128-GCM-SHA256",
     true},
    {"DeviceKey", kPhone.identity, kPhone.key, TlsVersion::tls12, TlsVersion::tls12, "PSK-AES128-GCM-SHA256", true},
    // A client that also offers other suites and TLS 1.3 still lands on the one suite and TLS 1.2.
    {"BroadClient", kPhone.identity, kPhone.key, TlsVersion::tls12, TlsVersion::tls13,
     "PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256", true},
    {"UnknownIdentity", "dev-FFFFFFFFFFFFFFFF", kPhone.key, TlsVersion::tls12, TlsVersion::tls12,
     "PSK-AES128-GCM-SHA256", false},
    {"WrongKey", kPhone.identity, keyOf(3), TlsVersion::tls12, TlsVersion::tls12, "PSK-AES128-GCM-SHA256", false},
    {"OtherPhonesKey", kPhone.identity, kPairing.key, TlsVersion::tls12, TlsVersion::tls12, "PSK-AES128-GCM-SHA256",
     false},
    {"Tls13Only", kPhone.identity, kPhone.key, TlsVersion::tls13, TlsVersion::tls13, "PSK-AES128-GCM-SHA256", false},
    {"WithoutSuite00A8", kPhone.identity, kPhone.key, TlsVersion::tls12, TlsVersion::tls12,
     "PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:PSK-AES128-CBC-SHA256", false},
};

// GoogleTest appends this to the test name, so case names must be unique and made of letters,
// digits and underscores. They also become part of a temporary directory's name.
std::string caseName(const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; }

// Shared by the test with the in-process client and, where an OpenSSL executable is configured,
// the one with s_client, so both go through the same cases.
class HandshakeMatrixTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(HandshakeMatrixTest, OwnClient) {
  const auto& c = GetParam();
  Host host({kPairing, kPhone});
  TestClientOptions options;
  options.identity = c.identity;
  options.key = c.key;
  options.minVersion = c.minVersion;
  options.maxVersion = c.maxVersion;
  options.cipherList = c.ciphers;
  std::string error;
  auto client = TestClient::connect("127.0.0.1", host.port(), options, &error);

  if (!c.succeeds) {
    EXPECT_EQ(client, nullptr) << "handshake succeeded with " << (client ? client->cipherName() : "");
    if (client) client->sendFrame(FrameKind::control, base::asBytes("{}"));
    // The client can learn of the refusal before the host's handler has run. Waiting for the
    // recorded failure first gives the checks for no connection and no events something to stand
    // on.
    ASSERT_TRUE(host.waitUntil([&] { return !host.failuresUnlocked().empty(); }));
    EXPECT_EQ(host.handedOver(), 0u);
    EXPECT_TRUE(host.events().empty());
    return;
  }

  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(client->protocolVersion(), "TLSv1.2");
  EXPECT_EQ(client->cipherName(), "PSK-AES128-GCM-SHA256");
  auto greeting = client->readFrame();
  ASSERT_EQ(greeting.status, TestClient::ReadStatus::frame);
  // Kind 1 is how FrameKind::control appears on the wire.
  EXPECT_EQ(greeting.frame.kind, 1);
  EXPECT_EQ(base::asText(greeting.frame.payload), "ready");

  // Both frames are sent before any reply is read. The host must answer them in order and still
  // deliver "echo:bye" before it ends the connection.
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("{\"ping\":{}}")));
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("bye")));
  auto first = client->readFrame();
  auto second = client->readFrame();
  ASSERT_EQ(first.status, TestClient::ReadStatus::frame);
  ASSERT_EQ(second.status, TestClient::ReadStatus::frame);
  EXPECT_EQ(base::asText(first.frame.payload), "echo:{\"ping\":{}}");
  EXPECT_EQ(base::asText(second.frame.payload), "echo:bye");
  EXPECT_TRUE(client->waitForClose());

  // The client may see the connection close before the host has recorded its "closed" event, so
  // the fourth event is waited for.
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 4; }));
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{"ready", "control {\"ping\":{}}", "control bye", "closed"}));
  EXPECT_TRUE(host.handshakeFailures().empty());
}

// A peer must not learn which identities exist: an identity nobody holds fails like a wrong key, with the
// same alert.
TEST(TlsListenerTest, UnknownIdentityIsRefusedLikeAWrongKey) {
  Host host({kPairing, kPhone});
  // Returns the client's error text, the closest thing here to what a peer can observe about why
  // it was refused.
  auto refusal = [&](const std::string& identity, const Bytes& key) {
    std::string error;
    EXPECT_EQ(TestClient::connect("127.0.0.1", host.port(), {.identity = identity, .key = key}, &error), nullptr);
    return error;
  };
  const std::string unknown = refusal("dev-FFFFFFFFFFFFFFFF", kPhone.key);
  const std::string wrongKey = refusal(kPhone.identity, keyOf(3));
  // Equal texts alone would prove little, since two failed TCP connects could also read the same.
  // Requiring "alert" shows that the refusal came from the TLS handshake.
  EXPECT_NE(wrongKey.find("alert"), std::string::npos) << wrongKey;
  EXPECT_EQ(unknown, wrongKey);
}

#ifdef VELORINE_OPENSSL_EXECUTABLE
// The status stays -1 when the command did not exit normally; the two strings hold what it wrote
// to standard output and standard error.
struct CommandResult {
  int status = -1;
  std::string output;
  std::string errors;
};

// Runs the system's own TLS client against the listener, with `input` as what it sends after the
// handshake. The arguments are fixed by the tests; nothing from outside reaches the shell.
CommandResult runSClient(std::uint16_t port, const ClientCase& c, const Bytes& input) {
  // The process id and case name keep test processes that run in parallel out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velorine-s_client-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, which flushes the input to disk before the command reads
    // it.
    std::ofstream in(dir / "in", std::ios::binary);
    in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  // A client limited to TLS 1.3 gets -tls1_3. One whose range merely reaches up to 1.3 gets no
  // flag, so s_client offers its usual range. The rest get -tls1_2.
  std::string versions = c.maxVersion == TlsVersion::tls13 && c.minVersion == TlsVersion::tls13 ? "-tls1_3"
                         : c.maxVersion == TlsVersion::tls13                                    ? ""
                                                                                                : "-tls1_2";
  std::ostringstream command;
  // With -quiet, s_client does not quit when its input ends but stays until the host closes, so
  // the replies still reach the output file. If the host never closed, timeout would stop it after
  // 20 seconds with a non-zero status.
  command << "timeout 20 " << VELORINE_OPENSSL_EXECUTABLE << " s_client -quiet -connect 127.0.0.1:" << port
          << " -psk_identity " << c.identity << " -psk " << hex(c.key) << " " << versions << " -cipher '"
          << c.ciphers << "' < '" << (dir / "in").string() << "' > '" << (dir / "out").string() << "' 2> '"
          << (dir / "err").string() << "'";
  CommandResult result;
  const int status = std::system(command.str().c_str());
  // system() returns a wait status, not an exit code, so the code has to be extracted.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::filesystem::path& path) {
    // A file that can't be opened yields an empty string, which the callers' comparisons then deal
    // with.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  result.output = slurp(dir / "out");
  result.errors = slurp(dir / "err");
  std::filesystem::remove_all(dir);
  return result;
}

TEST_P(HandshakeMatrixTest, OpensslSClient) {
  const auto& c = GetParam();
  Host host({kPairing, kPhone});
  // The input is a single "bye" frame because s_client waits for the other side to end: the host
  // echoes it and closes, and the command returns.
  const auto result = runSClient(host.port(), c, makeFrame(FrameKind::control, base::asBytes("bye")));

  const auto ready = makeFrame(FrameKind::control, base::asBytes("ready"));
  const auto echo = makeFrame(FrameKind::control, base::asBytes("echo:bye"));
  if (!c.succeeds) {
    EXPECT_NE(result.status, 0) << result.errors;
    EXPECT_EQ(result.output.find(std::string(base::asText(ready))), std::string::npos);
    ASSERT_TRUE(host.waitUntil([&] { return !host.failuresUnlocked().empty(); }));
    EXPECT_EQ(host.handedOver(), 0u);
    EXPECT_TRUE(host.events().empty());
    return;
  }
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string expected = std::string(base::asText(ready)) + std::string(base::asText(echo));
  // The output holds the frames as raw bytes, headers included. Searching for greeting and echo
  // joined together also proves that nothing came between them.
  EXPECT_NE(result.output.find(expected), std::string::npos) << hex(base::asBytes(result.output));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 3; }));
  EXPECT_EQ(host.events(), (std::vector<std::string>{"ready", "control bye", "closed"}));
}
#endif

// The eight cases give one test each per TEST_P above, named like
// Clients/HandshakeMatrixTest.OwnClient/WrongKey.
INSTANTIATE_TEST_SUITE_P(Clients, HandshakeMatrixTest, ::testing::ValuesIn(kHandshakeCases), caseName);

// A TCP connection to the host's loopback port with no TLS on it; -1 when it cannot connect.
int connectPlainTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a TCP connect on its own once the socket listens, so success here does
  // not mean that the listener has accepted the connection yet.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TlsListenerTest, PlaintextClientNeverReachesTheOwner) {
  Host host({kPairing});
  const int fd = connectPlainTcp(host.port());
  ASSERT_GE(fd, 0);
  // A frame starts with the high bytes of its length, here zeros, and 0 is no TLS record type. The
  // handshake fails on these bytes, before there is a transport to hand over.
  const auto frame = makeFrame(FrameKind::control, base::asBytes("{\"hello\":{}}"));
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(host.waitUntil([&] { return !host.failuresUnlocked().empty(); }));
  EXPECT_EQ(host.handedOver(), 0u);
  ::close(fd);
}

TEST(TlsListenerTest, SilentClientIsDroppedAtTheHandshakeDeadline) {
  // The peer sends nothing, so the timeout alone can end this handshake; 200 ms keeps the test
  // short.
  Host host({kPairing}, TlsListener::Options{.handshakeTimeout = 200ms});
  const int fd = connectPlainTcp(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(host.waitUntil([&] { return !host.failuresUnlocked().empty(); }));
  EXPECT_EQ(host.handshakeFailures().front().code, std::make_error_code(std::errc::timed_out));
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the host closed its end
  EXPECT_EQ(host.handedOver(), 0u);
  ::close(fd);
}

TEST(TlsListenerTest, SocketOptions) {
  Host host({kPairing});
  // SO_REUSEADDR lets a restarted host bind a port that still has old connections in TIME_WAIT.
  // SO_REUSEPORT must stay off, or another socket of the same user could share the port and take
  // some of the connections.
  EXPECT_EQ(intOption(host.listenerFd(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(host.listenerFd(), SOL_SOCKET, SO_REUSEPORT), 0);

  TestClientOptions options{.identity = kPairing.identity, .key = kPairing.key};
  auto client = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(host.waitUntil([&] { return host.handedOverUnlocked() == 1; }));
  // In order: no-delay on, keep-alive on, first probe after 5 idle seconds, then one every 2
  // seconds, giving up after 3. A peer that vanished is noticed after about 5 + 3 * 2 = 11
  // seconds.
  EXPECT_EQ(host.acceptedOptions(), (std::vector<int>{1, 1, 5, 2, 3}));
}

TEST(TlsListenerTest, ListensAgainAfterStop) {
  Host host({kPairing});
  host.restart();
  TestClientOptions options{.identity = kPairing.identity, .key = kPairing.key, .timeout = 2s};
  std::string error;
  auto client = TestClient::connect("127.0.0.1", host.port(), options, &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);
  // The accept that stop() cancelled must not be reported as a failure of the listener that is
  // running now.
  EXPECT_TRUE(host.listenerFailures().empty());
}

TEST(TlsListenerTest, SecondListenFailsAndTheFirstGoesOn) {
  Host host({kPairing});
  const std::uint16_t port = host.port();
  const auto error = host.listenAgain();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, asio::error::already_open);
  EXPECT_EQ(host.port(), port);
  TestClientOptions options{.identity = kPairing.identity, .key = kPairing.key, .timeout = 2s};
  std::string failure;
  // Connecting to the port from before shows that the refused second listen() left the first
  // acceptor working.
  auto client = TestClient::connect("127.0.0.1", port, options, &failure);
  ASSERT_NE(client, nullptr) << failure;
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);
  EXPECT_TRUE(host.listenerFailures().empty());
}

// Descriptors run out while connections wait to be accepted (a flood of silent peers reaches the file
// limit); once some are free again, a phone is served as usual.
TEST(TlsListenerTest, ServesAPhoneAfterRunningOutOfDescriptors) {
  // The short delay lets the listener try accepting again soon after the limit is lifted, well
  // within the phone's patience.
  Host host({kPhone}, TlsListener::Options{.acceptRetryDelay = 20ms});
  // UndefinedBehaviorSanitizer needs a pipe the first time it checks an object's type, and fails the test
  // when descriptors have run out: one connection handled beforehand takes the listener's paths once.
  const int early = connectPlainTcp(host.port());
  ASSERT_GE(early, 0);
  ::close(early);
  ASSERT_TRUE(host.waitUntil([&] { return !host.failuresUnlocked().empty(); }));
  // Sockets made while descriptors are still free, connected once the table is full: their connections
  // wait in the listener's queue, and accepting them fails.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(std::all_of(silent.begin(), silent.end(), [](int fd) { return fd >= 0; }));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit full = saved;
  // RLIMIT_NOFILE is one more than the highest descriptor allowed. If 0 to 19 are open, the
  // listing also shows the one it is read through, which gives 21 and leaves number 20 free once
  // the listing is closed. Eight waiting connections are more than enough to use that up.
  full.rlim_cur = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting needs no new descriptor on this side, as the sockets exist already. The shortage
  // therefore hits the accepting side.
  for (int fd : silent) ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The result is kept and asserted only after the limit is restored and the sockets are closed.
  // An ASSERT here would return at once and leave the whole process at the lowered limit.
  const bool paused = host.waitUntil([&] { return !host.acceptPausesUnlocked().empty(); });
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(paused) << "accepting never ran out of descriptors";

  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  std::string failure;
  auto client = TestClient::connect("127.0.0.1", host.port(), options, &failure);
  ASSERT_NE(client, nullptr) << failure;
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);
  EXPECT_TRUE(host.listenerFailures().empty());
  // EMFILE is the per-process limit, the one lowered above, as opposed to ENFILE for the whole
  // system.
  EXPECT_EQ(host.acceptPausesUnlocked().front().code.value(), EMFILE);
}

TEST(TlsListenerTest, HandshakesInFlightAreBoundedOldestDroppedFirst) {
  Host host({kPhone}, TlsListener::Options{.maxHandshakes = 4});
  std::vector<int> silent;
  // Peers 0 to 3 fill the four slots. Peer 4 then pushes out peer 0, and so on until peer 9 pushes
  // out peer 5, which leaves 6, 7, 8 and 9 in their handshakes.
  for (int i = 0; i < 10; ++i) {
    silent.push_back(connectPlainTcp(host.port()));
    ASSERT_GE(silent.back(), 0);
  }
  // Ten silent peers, four slots: the six that waited longest are dropped as the others arrive.
  ASSERT_TRUE(host.waitUntil([&] { return host.failuresUnlocked().size() >= 6; }));
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  std::string failure;
  // The phone is a fifth handshake and pushes out peer 6, the oldest left. Since it is the newest
  // itself, it is not the one dropped and can finish.
  auto client = TestClient::connect("127.0.0.1", host.port(), options, &failure);
  ASSERT_NE(client, nullptr) << failure;
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);

  const auto failures = host.handshakeFailures();
  ASSERT_EQ(failures.size(), 7u) << "six for the silent peers, one more for the phone";
  for (const auto& error : failures) EXPECT_EQ(error.code, std::make_error_code(std::errc::connection_aborted));
  for (int i = 0; i < 10; ++i) {
    char byte;
    const bool dropped = i < 7;
    // The host closed its end for peers 0 to 6, so recv() returns 0. Peers 7 to 9 are still
    // connected, and reading from them would block.
    if (dropped) EXPECT_EQ(::recv(silent[i], &byte, 1, 0), 0) << "silent peer " << i << " is closed";
    ::close(silent[i]);
  }
}

TEST(TlsListenerTest, NoSessionIsResumed) {
  Host host({kPairing});
  TestClientOptions options{.identity = kPairing.identity, .key = kPairing.key};
  auto first = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->readFrame().status, TestClient::ReadStatus::frame);
  options.resume = first->session();
  // Without a session to offer, the second connection could not resume and the check at the end
  // would pass for the wrong reason.
  ASSERT_NE(options.resume, nullptr);
  first->close();
  auto second = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->sessionReused());
}

TEST(TlsServerContextTest, WithoutPairedPhonesOnlyThePairingKeyIsOffered) {
  EXPECT_EQ(tlsParameters({kPairing}).value()->keyCount(), 1u);
  EXPECT_EQ(tlsParameters({kPairing, kPhone}).value()->keyCount(), 2u);
}

TEST(TlsServerContextTest, DuplicateIdentityKeepsTheFirstKey) {
  // Three credentials with two distinct identities leave two keys.
  auto context = TlsServerContext::create({kPairing, Credential{kPairing.identity, keyOf(9)}, kPhone}).value();
  EXPECT_EQ(context->keyCount(), 2u);
  Host host({kPairing, Credential{kPairing.identity, keyOf(9)}});
  TestClientOptions options{.identity = kPairing.identity, .key = keyOf(9)};
  // The key from the later duplicate must be refused and the first one accepted. The count alone
  // would not tell which of the two was kept.
  EXPECT_EQ(TestClient::connect("127.0.0.1", host.port(), options), nullptr);
  options.key = kPairing.key;
  EXPECT_NE(TestClient::connect("127.0.0.1", host.port(), options), nullptr);
}

TEST(FramedConnectionOverTlsTest, FramesFlowBothWaysInOrder) {
  Host host({kPhone});
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(client, nullptr);

  // Several frames in one write, a large one among them.
  Bytes burst;
  // The third frame has an empty payload, the smallest valid control frame, and follows the large
  // one directly. The host must find each boundary inside a single stream of bytes.
  for (const auto& frame : {makeFrame(FrameKind::control, base::asBytes("1")),
                            makeFrame(FrameKind::video, Bytes(3'000'000, 0x5A)),
                            makeFrame(FrameKind::control, {}), makeFrame(FrameKind::control, base::asBytes("2"))}) {
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(client->sendRaw(burst));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 5; }));
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{"ready", "control 1", "video 3000000", "control ", "control 2"}));

  // Four replies for four frames and a greeting: the video frame is not echoed.
  for (const char* expected : {"ready", "echo:1", "echo:", "echo:2"}) {
    auto reply = client->readFrame();
    ASSERT_EQ(reply.status, TestClient::ReadStatus::frame);
    EXPECT_EQ(base::asText(reply.frame.payload), expected);
  }

  // The peer leaving in the middle of a frame is a clean end. (Everything the host sent has been read,
  // so the close is an orderly one and not a reset.)
  ASSERT_TRUE(client->sendRaw(Bytes{0, 0, 0, 9, 1, 'x'}));
  // The length of 9 covers the kind byte and the payload. Only the kind and one payload byte were
  // sent, so the host is still waiting for seven more when the stream ends.
  client->close();
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 6; }));
  EXPECT_EQ(host.events().back(), "closed");
}

TEST(FramedConnectionOverTlsTest, PeerHangingUpWhileTheHostWritesIsAnErrorNotADeadProcess) {
  Host host({kPhone});
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  // Repeated on one host, which must go on accepting phones after each abrupt end.
  for (int round = 0; round < 3; ++round) {
    auto client = TestClient::connect("127.0.0.1", host.port(), options);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);
    // The client asks for a flood of frames and leaves at once, so the host keeps writing to a socket
    // whose peer is gone (EPIPE, which must not raise SIGPIPE).
    ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("flood")));
    client->close();
    ASSERT_TRUE(host.waitUntil([&] {
      const auto& events = host.eventsUnlocked();
      // Whether the host meets the hang-up as an orderly end or as a write error depends on
      // timing, so either text counts. Each connection must add exactly one such event.
      return std::count_if(events.begin(), events.end(), [](const std::string& e) {
               return e.starts_with("closed");
             }) == round + 1;
    }));
  }
}

TEST(FramedConnectionOverTlsTest, BurstLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  Host host({kPhone});
  // Ten megabytes made and encrypted under ThreadSanitizer, on a machine running every other test too.
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key, .timeout = 20s};
  auto client = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->readFrame().status, TestClient::ReadStatus::frame);
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("flood")));
  auto echo = client->readFrame();
  ASSERT_EQ(echo.status, TestClient::ReadStatus::frame);
  EXPECT_EQ(base::asText(echo.frame.payload), "echo:flood");
  for (int i = 0; i < kFloodFrames; ++i) {
    auto frame = client->readFrame();
    ASSERT_EQ(frame.status, TestClient::ReadStatus::frame) << "frame " << i;
    EXPECT_EQ(frame.frame.kind, 2);
    // Frame 3, for example, must be 204,803 bytes that all equal 3. A piece lost or moved at a
    // partial write would spoil the size or the fill.
    EXPECT_EQ(frame.frame.payload, Bytes(kFloodFrameSize + i, static_cast<std::uint8_t>(i))) << "frame " << i;
  }
  // The connection must still be in step after the flood: one more frame is echoed and the close
  // comes after it.
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("bye")));
  auto bye = client->readFrame();
  ASSERT_EQ(bye.status, TestClient::ReadStatus::frame);
  EXPECT_EQ(base::asText(bye.frame.payload), "echo:bye");
  EXPECT_TRUE(client->waitForClose());
}

TEST(FramedConnectionOverTlsTest, OwnerMayDropTheConnectionWhileHandlingAFrame) {
  // Declared first so that it outlives the listener and connection declared after it.
  base::SerialQueue queue("test.drop");
  std::shared_ptr<TlsListener> listener;
  std::shared_ptr<FramedConnection> connection;
  std::weak_ptr<FramedConnection> weak;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int controls = 0;
  queue.sync([&] {
    listener = TlsListener::create(queue.context(), tlsParameters({kPhone}).value());
    listener->onTransport([&](std::shared_ptr<TlsTransport> transport) {
      connection = FramedConnection::create(std::move(transport), queue);
      // Observes the connection without owning it, so the test can tell later whether it was
      // really destroyed.
      weak = connection;
      connection->setEventHandler([&](FramedConnection::Event event) {
        // The "ready" event is ignored, so the connection lives until the first control frame.
        if (!std::holds_alternative<FramedConnection::Control>(event)) return;
        // The last reference goes while the transport is still inside its read.
        connection.reset();
        std::lock_guard lock(mutex);
        ++controls;
        changed.notify_all();
      });
      connection->start();
    });
    ASSERT_FALSE(listener->listen(asio::ip::address_v4::loopback(), 0));
    port = listener->port();
  });
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", port, options);
  ASSERT_NE(client, nullptr);
  // Both frames arrive in one read, so more data is buffered when the connection goes.
  Bytes two = makeFrame(FrameKind::control, base::asBytes("1"));
  const Bytes second = makeFrame(FrameKind::control, base::asBytes("2"));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(client->sendRaw(two));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return controls > 0; }));
  }
  // Dropping the last reference must also close the socket, or the client would wait here until
  // its timeout.
  EXPECT_TRUE(client->waitForClose());
  // This task runs after the one that delivered the frame has unwound, so references held for the
  // length of that read are gone when weak is checked. The listener is torn down here because its
  // handlers refer to locals of this test.
  queue.sync([&] {
    EXPECT_TRUE(weak.expired());
    listener->stop();
    listener.reset();
  });
  // The second frame was already buffered but must not be delivered to an owner that has let the
  // connection go.
  EXPECT_EQ(controls, 1);
}

TEST(FramedConnectionOverTlsTest, UnknownKindEndsTheConnection) {
  Host host({kPhone});
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", host.port(), options);
  ASSERT_NE(client, nullptr);
  // The first frame has length 2, kind 3 and payload "x". The second, length 1 and kind 1, is a
  // valid empty control frame; it must not show up as an event, because the connection ends at the
  // unknown kind.
  ASSERT_TRUE(client->sendRaw(Bytes{0, 0, 0, 2, 3, 'x', 0, 0, 0, 1, 1}));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 2; }));
  EXPECT_EQ(host.events(), (std::vector<std::string>{"ready", "closed unknown frame kind 3"}));
  EXPECT_TRUE(client->waitForClose());
}

// Waits (bounded) until the host's TCP acknowledged everything the client sent, the host took it from its
// socket, and the host's queue handled it.
bool hostHasTakenEverything(Host& host, const TestClient& client) {
  // The host's side is read from its first connection, so this is right only for the first client
  // of a host.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Both start at -1, so an ioctl that fails does not pass for an empty queue.
    int unacknowledged = -1;
    int unread = -1;
    ::ioctl(client.socket(), SIOCOUTQ, &unacknowledged);
    ::ioctl(host.connectionFd(), SIOCINQ, &unread);
    // The client's queue is asked first: once all is acknowledged, the bytes are in the host's
    // socket or already read from it, and zero unread then means read.
    if (unacknowledged == 0 && unread == 0) {
      // The bytes may have left the socket while their handler is still running. An empty task
      // waits for it to finish.
      host.queue().sync([] {});
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Big-endian length prefix: 3,000,001 gives 0x00, 0x2D, 0xC6, 0xC1. The length must include the
// kind byte, which the caller appends itself.
Bytes frameHeader(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A connected phone whose greeting has been read and whose bytes the host has handled, so that the host's
// buffers for it exist and are at rest.
std::unique_ptr<TestClient> greetedPhone(Host& host) {
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", host.port(), options);
  // Any failure gives a null pointer for the test to assert on, as this helper has no assertion of
  // its own.
  if (client == nullptr || client->readFrame().status != TestClient::ReadStatus::frame) return nullptr;
  if (!hostHasTakenEverything(host, *client)) return nullptr;
  return client;
}

TEST(FramedConnectionOverTlsTest, AnnouncedLargeFrameCostsOnlyWhatArrived) {
  Host host({kPhone});
  auto client = greetedPhone(host);
  ASSERT_NE(client, nullptr);
  // Measured after the greeting, so the connection's ordinary buffers and TLS state belong to the
  // baseline and not to the growth.
  const std::size_t before = velorine::testing::heapInUse();

  // A header for the largest frame allowed, the video kind and 200 payload bytes: 205 bytes in
  // all. A host that reserved the announced length up front would go far beyond the 1 MiB allowed
  // below.
  Bytes stalled = frameHeader(kMaxFrameLength);
  stalled.push_back(static_cast<std::uint8_t>(FrameKind::video));
  stalled.resize(stalled.size() + 200, 0x5A);
  ASSERT_TRUE(client->sendRaw(stalled));
  ASSERT_TRUE(hostHasTakenEverything(host, *client));

  EXPECT_LT(velorine::testing::heapGrowthSince(before), 1024u * 1024) << "a 16 MiB announcement followed by 200 bytes";
  // The frame is incomplete, so it must be neither delivered nor refused.
  EXPECT_EQ(host.events(), std::vector<std::string>{"ready"});
}

TEST(FramedConnectionOverTlsTest, LargeFrameBufferIsGivenBackOnceRead) {
  Host host({kPhone});
  auto client = greetedPhone(host);
  ASSERT_NE(client, nullptr);
  const std::size_t before = velorine::testing::heapInUse();

  // The kind byte takes one byte of the length, so this payload makes the largest frame allowed.
  ASSERT_TRUE(client->sendFrame(FrameKind::video, Bytes(kMaxFrameLength - 1, 0x5A)));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 2; }));
  // The event is recorded inside the handler, while the buffer may still be in use. Waiting for
  // the queue lets the read finish and release it before the heap is measured.
  ASSERT_TRUE(hostHasTakenEverything(host, *client));

  EXPECT_EQ(host.events(), (std::vector<std::string>{"ready", "video " + std::to_string(kMaxFrameLength - 1)}));
  EXPECT_LT(velorine::testing::heapGrowthSince(before), 1024u * 1024)
      << "held after a 16 MiB frame was handed over and dropped";
}

// A reader that asks for one large read and, from its completion, for the next small one (as a frame
// reader does) leaves the transport with a small buffer.
TEST(TlsTransportTest, BufferGrownForALargeReadIsGivenBackWhileTheNextReadWaits) {
  base::SerialQueue queue("test.transport");
  std::shared_ptr<TlsListener> listener;
  std::shared_ptr<TlsTransport> transport;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> reads;
  constexpr std::size_t kLarge = 8 * 1024 * 1024;
  queue.sync([&] {
    listener = TlsListener::create(queue.context(), tlsParameters({kPhone}).value());
    listener->onTransport([&](std::shared_ptr<TlsTransport> accepted) {
      transport = std::move(accepted);
      transport->start();
      // With minimum and maximum equal, this completes once, when all 8 MiB have arrived, which
      // forces the transport to hold that much at one time.
      transport->receive(kLarge, kLarge, [&](base::ByteView data, bool, const std::optional<NetworkError>&) {
        // No more data follows, so this small read stays pending while the heap is measured. It is
        // requested from inside the large read's completion, when the large buffer is still in
        // use.
        transport->receive(4, 4, [](base::ByteView, bool, const std::optional<NetworkError>&) {});
        std::lock_guard lock(mutex);
        reads.push_back(data.size());
        changed.notify_all();
      });
    });
    ASSERT_FALSE(listener->listen(asio::ip::address_v4::loopback(), 0));
  });
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", listener->port(), options);
  ASSERT_NE(client, nullptr);
  // Taken before the client's 8 MiB payload exists. That payload is a temporary and is gone again
  // when the growth is measured.
  const std::size_t before = velorine::testing::heapInUse();
  ASSERT_TRUE(client->sendRaw(Bytes(kLarge, 0x5A)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !reads.empty(); }));
  }
  // The handler signals before it returns, so an empty task makes sure the transport has finished
  // with the large read, releasing its buffer included.
  queue.sync([] {});
  EXPECT_EQ(reads, std::vector<std::size_t>{kLarge});
  EXPECT_LT(velorine::testing::heapGrowthSince(before), 1024u * 1024)
      << "held after an 8 MiB read while the next read waits";
  // The handlers refer to this test's locals, so the transport is cancelled and both objects are
  // released on the queue before the locals go out of scope.
  queue.sync([&] {
    transport->cancel();
    transport.reset();
    listener->stop();
    listener.reset();
  });
}

// A transport on a real queue, started and reading nothing until told, and a phone connected to it.
class RawTransport {
 public:
  // What one completion delivered. The bytes are copied out of the view so that the test can look
  // at them after the callback has returned.
  struct Read {
    Bytes data;
    bool isComplete = false;
    std::optional<NetworkError> error;
  };

  RawTransport() {
    queue_.sync([&] {
      listener_ = TlsListener::create(queue_.context(), tlsParameters({kPhone}).value());
      listener_->onTransport([this](std::shared_ptr<TlsTransport> accepted) {
        // The constructor's wait below reads transport_ on the test's thread, so the queue stores
        // it under the mutex.
        std::lock_guard lock(mutex_);
        transport_ = std::move(accepted);
        transport_->start();
        changed_.notify_all();
      });
      ASSERT_FALSE(listener_->listen(asio::ip::address_v4::loopback(), 0));
    });
    TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
    client_ = TestClient::connect("127.0.0.1", listener_->port(), options);
    std::unique_lock lock(mutex_);
    // The outcome is not checked here, because a constructor can't return it. Tests must call
    // connected() first, before using the client or the transport.
    changed_.wait_for(lock, 10s, [&] { return transport_ != nullptr; });
  }
  ~RawTransport() {
    queue_.sync([&] {
      if (transport_) transport_->cancel();
      transport_.reset();
      listener_->stop();
      listener_.reset();
    });
  }

  TestClient* client() { return client_.get(); }
  bool connected() {
    std::lock_guard lock(mutex_);
    return client_ != nullptr && transport_ != nullptr;
  }
  // Bounded wait until at least `count` bytes lie unread in the host's socket.
  bool waitUntilUnread(std::size_t count) {
    // Up to 1000 tries 10 ms apart, about 10 seconds. The count is of bytes as they lie in the
    // socket, still encrypted, with TLS record overhead included.
    for (int i = 0; i < 1000; ++i) {
      int unread = 0;
      queue_.sync([&] { ::ioctl(transport_->socket().native_handle(), FIONREAD, &unread); });
      if (unread >= 0 && static_cast<std::size_t>(unread) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // One receive, waited for (bounded).
  std::optional<Read> receive(std::size_t minimum, std::size_t maximum) {
    std::optional<Read> result;
    // The request is made on the queue and its result awaited on the test's thread. sync() returns
    // once the receive is started, which may be before it completes.
    queue_.sync([&] {
      transport_->receive(minimum, maximum, [&](base::ByteView data, bool isComplete, const std::optional<NetworkError>& error) {
        std::lock_guard lock(mutex_);
        result = Read{Bytes(data.begin(), data.end()), isComplete, error};
        changed_.notify_all();
      });
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return result.has_value(); });
    // Empty if nothing completed within 10 seconds.
    return result;
  }

 private:
  base::SerialQueue queue_{"test.transport"};
  std::shared_ptr<TlsListener> listener_;
  std::shared_ptr<TlsTransport> transport_;
  std::unique_ptr<TestClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Bytes that have all arrived come in one completion, up to the receive's maximum, not one TLS record
// (16 KiB) at a time; what lies past the maximum waits for the next receive.
TEST(TlsTransportTest, ReceiveTakesEverythingThatArrivedUpToItsMaximum) {
  RawTransport raw;
  ASSERT_TRUE(raw.connected());
  Bytes sent(100'000);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and bytes that
  // are missing or out of place break the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(raw.client()->sendRaw(sent));
  ASSERT_TRUE(raw.waitUntilUnread(sent.size()));

  // One byte would satisfy the minimum, so getting 90,000 shows that the transport went on through
  // several records before it completed.
  const auto first = raw.receive(1, 90'000);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->error);
  ASSERT_EQ(first->data.size(), 90'000u);
  EXPECT_TRUE(std::equal(first->data.begin(), first->data.end(), sent.begin()));
  // The other 10,000 bytes must come although the peer sends nothing more, wherever they were held
  // between the two receives.
  const auto rest = raw.receive(1, 90'000);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->data.size(), 10'000u);
  EXPECT_TRUE(std::equal(rest->data.begin(), rest->data.end(), sent.begin() + 90'000));
}

// A record that fails to decrypt after good ones: the good bytes are handed over first, and the failure
// ends the connection at the next receive.
TEST(TlsTransportTest, BytesBeforeABadRecordArriveBeforeTheFailure) {
  RawTransport raw;
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.client()->sendRaw(base::asBytes("hello")));
  // Application data whose authentication tag cannot match, past the client's TLS.
  Bytes forged{23, 3, 3, 0, 40};
  // The header says type 23 (application data), version 3.3 (TLS 1.2) and length 40. For AES-GCM
  // those 40 bytes read as an 8 byte nonce, 16 bytes of ciphertext and a 16 byte tag, so the
  // record is well formed and fails only at authentication.
  forged.resize(forged.size() + 40, 0x5A);
  // Written straight to the TCP socket, so the client's TLS does not wrap it in a valid record.
  ASSERT_EQ(::send(raw.client()->socket(), forged.data(), forged.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(forged.size()));
  ASSERT_TRUE(raw.waitUntilUnread(5 + 24 + forged.size()));  // "hello" in a GCM record, then the forgery

  const auto first = raw.receive(1, 1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->error);
  EXPECT_EQ(base::asText(first->data), "hello");
  const auto second = raw.receive(1, 1000);
  ASSERT_TRUE(second.has_value());
  // The failure comes with no data: nothing from the forged record may reach the reader.
  EXPECT_TRUE(second->data.empty());
  ASSERT_TRUE(second->error);
  EXPECT_NE(second->error->description().find("TLS read"), std::string::npos) << second->error->description();
}

// A host that ends a connection right after its last message, while bytes of the peer's lie unread, must
// close it in order: a reset would throw away whatever of the message the network had not delivered yet.
TEST(TlsTransportTest, EndingWithUnreadBytesClosesInOrderWithoutAReset) {
  base::SerialQueue queue("test.transport");
  std::shared_ptr<TlsListener> listener;
  std::shared_ptr<TlsTransport> transport;
  queue.sync([&] {
    listener = TlsListener::create(queue.context(), tlsParameters({kPhone}).value());
    listener->onTransport([&](std::shared_ptr<TlsTransport> accepted) {
      transport = std::move(accepted);
      transport->start();  // and never reads
    });
    ASSERT_FALSE(listener->listen(asio::ip::address_v4::loopback(), 0));
  });
  TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = TestClient::connect("127.0.0.1", listener->port(), options);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("unread")));
  // Bounded wait until the bytes lie in the host's socket.
  int unread = 0;
  for (int i = 0; i < 500 && unread == 0; ++i) {
    queue.sync([&] {
      // The client can finish its handshake and send before the host has been handed the
      // transport, so it may still be null here.
      if (transport) ::ioctl(transport->socket().native_handle(), FIONREAD, &unread);
    });
    if (unread == 0) std::this_thread::sleep_for(10ms);
  }
  // Linux answers a close with unread data by sending a reset. The test means something only if
  // such bytes really lie there.
  ASSERT_GT(unread, 0);

  queue.sync([&] {
    // Cancelling from the send's completion ends the connection at the earliest moment after the
    // message was written.
    transport->send(makeFrame(FrameKind::control, base::asBytes("why")),
                    [&](const std::optional<NetworkError>&) { transport->cancel(); });
  });
  const auto answer = client->readFrame(10s);
  ASSERT_EQ(answer.status, TestClient::ReadStatus::frame);
  EXPECT_EQ(base::asText(answer.frame.payload), "why");
  EXPECT_EQ(client->readFrame(10s).status, TestClient::ReadStatus::closed) << "close_notify";
  // Under TLS, the TCP connection itself: an orderly end reads as 0, a reset as ECONNRESET.
  pollfd readable{.fd = client->socket(), .events = POLLIN, .revents = 0};
  // Bounds the wait: if the host never closed its side, the recv() below would block forever.
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(client->socket(), &byte, 1, 0), 0) << std::strerror(errno);
  queue.sync([&] {
    transport.reset();
    listener->stop();
    listener.reset();
  });
}

// A transport's OpenSSL state and buffers belong to its io_context's thread: a call from anywhere else
// (here the test's own thread, outside the context) is caught in test builds.
TEST(TlsTransportTest, CallsOffItsQueueAreCaught) {
  // In a build without the check the calls would simply run, and there would be no death to
  // expect.
  if (!base::kCheckAffinity) GTEST_SKIP() << "built without VELORINE_CHECK_AFFINITY";
  // This style starts the test binary afresh for each child, so the child does not inherit locks
  // held by other threads at the moment of a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Pairs each call with the method name that the failure message must contain.
  struct Call {
    const char* method;
    std::function<void(TlsTransport&)> call;
  };
  const Call calls[] = {
      {"setStateHandler", [](TlsTransport& t) { t.setStateHandler([](TransportState, const std::optional<NetworkError>&) {}); }},
      {"start", [](TlsTransport& t) { t.start(); }},
      {"handshake", [](TlsTransport& t) { t.handshake([](const std::optional<NetworkError>&) {}); }},
      {"receive", [](TlsTransport& t) { t.receive(4, 4, [](base::ByteView, bool, const std::optional<NetworkError>&) {}); }},
      {"send", [](TlsTransport& t) { t.send(Bytes(4), [](const std::optional<NetworkError>&) {}); }},
      {"cancel", [](TlsTransport& t) { t.cancel(); }},
      {"abort", [](TlsTransport& t) { t.abort(NetworkError{{}, "test"}); }},
  };
  for (const auto& [method, call] : calls) {
    SCOPED_TRACE(method);
    // The statement runs in a child process, one per method, since the first caught call ends it.
    // The context is created but never run, so no thread counts as being inside it.
    EXPECT_DEATH(
        {
          asio::io_context context;
          auto transport = TlsTransport::create(asio::ip::tcp::socket(context), tlsParameters({kPhone}).value());
          call(*transport);
        },
        std::string(method) + " ran off its queue");
  }
}

TEST(FramedConnectionOverTlsTest, RenegotiationIsRefusedAtOnceAndEndsTheConnection) {
  Host host({kPhone});
  auto client = greetedPhone(host);
  ASSERT_NE(client, nullptr);
  // The refusal reaches the phone without waiting for a frame to complete.
  const std::string failure = client->renegotiate();
  // The alert text comes from the client's side and shows that the phone was told, not just cut
  // off.
  EXPECT_NE(failure.find("no renegotiation"), std::string::npos) << failure;
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 2; }));
  EXPECT_EQ(host.events(), (std::vector<std::string>{
                               "ready", "closed TLS renegotiation attempted by the peer (Protocol error)"}));
}

TEST(FramedConnectionOverTlsTest, FloodOfRenegotiationsEndsTheConnectionAtTheFirst) {
  Host host({kPhone});
  auto client = greetedPhone(host);
  ASSERT_NE(client, nullptr);
  // OpenSSL would refuse each with an alert and read on for as long as they come, holding the queue.
  ASSERT_TRUE(client->sendRenegotiationFlood(20'000));
  // Counts what the host sent back until the close. Out of 20,000 requests at most two alerts may
  // come, so the host stopped at the start and did not answer each one.
  const int alerts = client->countAlertsUntilClose(10s);
  EXPECT_GE(alerts, 1);
  EXPECT_LE(alerts, 2);
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 2; }));
  EXPECT_EQ(host.events(), (std::vector<std::string>{
                               "ready", "closed TLS renegotiation attempted by the peer (Protocol error)"}));
}

TEST(FramedConnectionOverTlsTest, PhoneHangingUpEndsCleanlyWithOrWithoutCloseNotify) {
  struct Case {
    const char* name;
    bool closeNotify;
    Bytes lastBytes;  // sent just before the phone leaves
  };
  // The last two cases stop after 2 of the header's 4 bytes, and after 2 of the 9 bytes a header
  // announced. A partial frame is dropped without being reported as an error.
  const Case cases[] = {{"close_notify between frames", true, {}},
                        {"bare TCP close between frames", false, {}},
                        {"bare TCP close inside a header", false, {0, 0}},
                        {"bare TCP close inside a frame", false, {0, 0, 0, 9, 1, 'x'}}};
  for (const auto& c : cases) {
    // A fresh host for each case, so the record holds the events of one connection and can be
    // compared whole.
    Host host({kPhone});
    auto client = greetedPhone(host);
    ASSERT_NE(client, nullptr) << c.name;
    // An answer the phone has read: nothing unread is left on its side, so its close is a FIN, not a reset.
    ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("x")));
    ASSERT_EQ(client->readFrame().status, TestClient::ReadStatus::frame) << c.name;
    if (!c.lastBytes.empty()) ASSERT_TRUE(client->sendRaw(c.lastBytes)) << c.name;
    if (c.closeNotify) {
      client->close();
    } else {
      client->hangUp();
    }
    ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 3; })) << c.name;
    EXPECT_EQ(host.events(), (std::vector<std::string>{"ready", "control x", "closed"})) << c.name;
  }
}

TEST(FramedConnectionOverTlsTest, SendBacklogGrowsWhileThePhoneDoesNotRead) {
  Host host({kPhone});
  auto client = greetedPhone(host);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->sendFrame(FrameKind::control, base::asBytes("flood")));
  // The second event is "control flood", recorded after the last frame was queued, so the backlog
  // can be read without racing the sends.
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsUnlocked().size() >= 2; }));
  // The socket buffers hold a few MiB at most; the rest of the 10 MB waits in the backlog.
  EXPECT_GT(host.sendBacklog(), 1024u * 1024);
  // One echo and fifty video frames. Reading them all makes room for the host to write the rest,
  // and when the last one has arrived nothing can be left in the backlog.
  for (int i = 0; i < kFloodFrames + 1; ++i) {
    ASSERT_EQ(client->readFrame().status, TestClient::ReadStatus::frame) << i;
  }
  EXPECT_EQ(host.sendBacklog(), 0u);
}

}  // namespace
}  // namespace velorine::protocol
