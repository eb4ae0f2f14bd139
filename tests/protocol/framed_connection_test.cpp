/*
 * Drives a framed connection over a scripted transport and checks which events its owner hears,
 * how much of the stream it takes and what it sends. Connection and transport share one manually
 * run executor, so a test decides what is still pending when its next step happens. Events are
 * turned into short strings, and a test compares the whole sequence, which also catches extra or
 * reordered events. The reader is covered by a table of scripts run through one test body;
 * separate tests cover memory growth, handler and connection lifetime, and the send backlog. The
 * last tests pin the frame bytes and the error values without a connection.
 */
#include "protocol/framed_connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/scripted_transport.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "support/heap_usage.h"
#include "support/hex.h"

namespace velorine::protocol {
namespace {

using base::Bytes;
using fakes::ScriptedTransport;

// Big-endian length prefix: each cast keeps the low eight bits of the shifted value, so 0x00012346
// becomes 00 01 23 46. The length counts the kind byte as well as the payload, so 1 announces an
// empty payload.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Joins the parts with nothing in between, so a case can put a hand-made header before arbitrary
// bytes and build frames that makeFrame would not produce.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes control(std::string_view text) { return makeFrame(FrameKind::control, base::asBytes(text)); }

using velorine::testing::hex;

// Short payloads in hex; long ones by size and a checksum, so that a table row stays readable.
std::string describePayload(const Bytes& payload) {
  // Up to eight bytes are shown in full, so "{}" reads as 7b7d and an empty payload as an empty
  // string, leaving "control " with its trailing space in the expected events.
  if (payload.size() <= 8) return hex(payload);
  // Unsigned arithmetic wraps, so any size is fine here. Multiplying before adding makes the sum
  // depend on byte order, so swapped pieces of a payload normally show up as a different number.
  std::uint32_t sum = 0;
  for (auto b : payload) sum = sum * 31 + b;
  return std::to_string(payload.size()) + " bytes #" + std::to_string(sum);
}

// One overload per event alternative; std::visit does not compile if an alternative has none. A
// close gives "closed" without an error, and otherwise names the wire error or the network error's
// code.
std::string describe(const FramedConnection::Event& event) {
  struct {
    std::string operator()(const FramedConnection::Control& e) { return "control " + describePayload(e.payload); }
    std::string operator()(const FramedConnection::Video& e) { return "video " + describePayload(e.payload); }
    std::string operator()(const FramedConnection::Ready&) { return "ready"; }
    std::string operator()(const FramedConnection::Closed& e) {
      if (!e.error) return "closed";
      if (const auto* wire = e.error->wireError()) {
        switch (wire->code()) {
          case WireError::Code::tooLarge: return "closed tooLarge";
          case WireError::Code::truncated: return "closed truncated";
          case WireError::Code::unknownKind: return "closed unknownKind " + std::to_string(wire->kind());
        }
      }
      // Reached when the error is not a wire error. The result of networkError() is dereferenced
      // unchecked, so an error must hold one or the other.
      return "closed network " + std::to_string(e.error->networkError()->code.value());
    }
  } visitor;
  return std::visit(visitor, event);
}

// Expected text for a payload made by pattern(size). The byte formula here and in pattern() must
// stay the same, or the large-frame cases fail although the connection is right.
std::string describePattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return describePayload(bytes);
}

// Bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256
// bytes, so a lost or shifted piece changes the content.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// Member order matters: the transport is built from the queue and the connection from both, and
// destruction runs the other way. The event handler captures this, so a Harness must stay where it
// was built.
struct Harness {
  base::ManualExecutor queue;
  std::shared_ptr<ScriptedTransport> transport = ScriptedTransport::create(queue);
  std::shared_ptr<FramedConnection> connection = FramedConnection::create(transport, queue);
  std::vector<std::string> events;

  // The owner's calls run on the queue, as the server's do.
  Harness() {
    queue.sync([this] {
      // Installed before start(), so that no event can come before there is a handler to record
      // it.
      connection->setEventHandler([this](FramedConnection::Event event) { events.push_back(describe(event)); });
      connection->start();
    });
  }
  void run() { queue.runUntilIdle(); }
};

// The error that scripts inject. The strings below are what describe() makes of this error and of
// a cancelled operation, built from the errno constants because their numbers differ between
// platforms.
const NetworkError kReset{std::error_code(ECONNRESET, std::generic_category()), "reset by peer"};
const std::string kResetEvent = "closed network " + std::to_string(ECONNRESET);
const std::string kCancelledEvent = "closed network " + std::to_string(ECANCELED);

// One row of the reader table. With becomeReady false the script starts before the transport is
// ready and drives the state changes itself, so "ready" is expected only if it gets that far.
struct ReaderCase {
  std::string name;
  bool becomeReady;
  std::function<void(Harness&)> script;
  std::vector<std::string> expected;
  // Stream bytes the reader took; it must never take bytes past the frame where it stopped.
  std::size_t consumed;
};

// Found by GoogleTest through argument lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, DeliversExactlyTheExpectedEvents) {
  const auto& c = GetParam();
  Harness h;
  EXPECT_TRUE(h.transport->started());
  if (c.becomeReady) h.transport->becomeReady();
  // Drained before the script starts, so "ready" is already recorded and the script's bytes or
  // failures meet a connection that has settled.
  h.run();
  c.script(h);
  h.run();

  EXPECT_EQ(h.events, c.expected);
  // Catches over-reading that the events alone would not show, such as a refused frame whose
  // successor was taken from the stream anyway.
  EXPECT_EQ(h.transport->consumed(), c.consumed);
  EXPECT_FALSE(h.transport->overlappingReceive());
  // Every way of closing cancels the network connection.
  if (!h.events.empty() && h.events.back().starts_with("closed")) {
    // A lower bound, since an owner's cancel and the close that follows may both reach the
    // transport.
    EXPECT_GE(h.transport->cancelCount(), 1);
    EXPECT_TRUE(h.connection->isClosed());
  }
}

// One less than the limit because the kind byte is part of the announced length.
const std::size_t kLargest = kMaxFrameLength - 1;  // payload of the largest frame

// The last number in a row is the stream bytes taken. The first row gives 4 + 1 for the empty
// frame and 7 for "{}", so 12. A bad length stops the reader after the 4 header bytes, zero
// included, since a frame needs at least its kind byte. An unknown kind is refused as soon as that
// byte is there: 5 bytes are taken when nothing follows it, 6 when one payload byte came along,
// and the next frame stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTest,
    ::testing::Values(
        ReaderCase{"EmptyControlPayloadThenNextFrame", true,
                   [](Harness& h) { h.transport->feed(concat({header(1), {1}, control("{}")})); },
                   {"ready", "control ", "control 7b7d"}, 12},
        ReaderCase{"ZeroLengthIsTooLarge", true,
                   [](Harness& h) { h.transport->feed(concat({header(0), control("{}")})); },
                   {"ready", "closed tooLarge"}, 4},
        ReaderCase{"LengthAboveLimitIsTooLarge", true,
                   [](Harness& h) { h.transport->feed(concat({header(kMaxFrameLength + 1), {1, 2, 3}})); },
                   {"ready", "closed tooLarge"}, 4},
        ReaderCase{"LengthAtLimitIsReadInFull", true,
                   [](Harness& h) {
                     h.transport->feed(concat({header(kMaxFrameLength), {2}, pattern(kLargest)}));
                     h.transport->finish();
                   },
                   {"ready", "video " + describePattern(kLargest), "closed"}, 4 + kMaxFrameLength},
        ReaderCase{"UnknownKindStopsReading", true,
                   [](Harness& h) { h.transport->feed(concat({header(2), {3, 'x'}, control("{}")})); },
                   {"ready", "closed unknownKind 3"}, 6},
        ReaderCase{"UnknownKindRefusedBeforeTheBodyArrives", true,
                   [](Harness& h) { h.transport->feed(concat({header(kMaxFrameLength), {3}})); },
                   {"ready", "closed unknownKind 3"}, 5},
        ReaderCase{"CleanEndRightAfterAFrame", true,
                   [](Harness& h) {
                     h.transport->feed(control("{}"));
                     h.transport->finish();
                   },
                   {"ready", "control 7b7d", "closed"}, 7},
        ReaderCase{"CleanEndInsideHeader", true,
                   [](Harness& h) {
                     // Half a header, then the end of the stream. This counts as a plain close
                     // without an error, unlike the short read below, where the stream goes on.
                     h.transport->feed(Bytes{0, 0});
                     h.transport->finish();
                   },
                   {"ready", "closed"}, 2},
        ReaderCase{"CleanEndInsideBody", true,
                   [](Harness& h) {
                     // Announces the kind and nine payload bytes but delivers two of them. The
                     // partial payload is dropped without an event, and 4 + 3 bytes were taken.
                     h.transport->feed(concat({header(10), {1, 'a', 'b'}}));
                     h.transport->finish();
                   },
                   {"ready", "closed"}, 7},
        ReaderCase{"ShortHeaderWhileStreamGoesOnIsTruncated", true,
                   [](Harness& h) { h.transport->completeReceiveWith({0, 0}, false); },
                   {"ready", "closed truncated"}, 2},
        ReaderCase{"EmptyBodyReadWhileStreamGoesOnIsTruncated", true,
                   [](Harness& h) {
                     h.transport->feed(concat({header(5), {1, 'a'}}));
                     // Lets the reader take the six bytes and ask for the missing three, so the
                     // empty completion below answers that body read. No data and no end means no
                     // progress, which closes the connection as truncated.
                     h.run();
                     h.transport->completeReceiveWith({}, false);
                   },
                   {"ready", "closed truncated"}, 6},
        ReaderCase{"BodyLongerThanAskedForIsRefused", true,
                   [](Harness& h) {
                     h.transport->feed(header(3));
                     // The header must be consumed first, so that the pending read is the one for
                     // a three-byte body. Answering it with four bytes is refused, and no part of
                     // them is delivered as a frame.
                     h.run();
                     h.transport->completeReceiveWith({1, 'a', 'b', 'c'}, false);
                   },
                   {"ready", "closed truncated"}, 8},
        ReaderCase{"SeveralFramesInOneSegment", true,
                   [](Harness& h) {
                     h.transport->feed(concat({control("a"), makeFrame(FrameKind::video, pattern(20)),
                                               control("{}")}));
                   },
                   {"ready", "control 61", "video " + describePattern(20), "control 7b7d"}, 6 + 25 + 7},
        ReaderCase{"FramesArrivingByteByByte", true,
                   [](Harness& h) {
                     for (auto byte : concat({control("a"), control("{}")})) {
                       h.transport->feed(Bytes{byte});
                       // Running after each byte keeps the bytes from piling up into one larger
                       // read, so the reader has to assemble both headers and bodies across
                       // arrivals.
                       h.run();
                     }
                   },
                   {"ready", "control 61", "control 7b7d"}, 13},
        ReaderCase{"ReceiveErrorCloses", true, [](Harness& h) { h.transport->failReceive(kReset); },
                   {"ready", kResetEvent}, 0},
        ReaderCase{"FailedStateCloses", true,
                   [](Harness& h) { h.transport->reportState(TransportState::failed, kReset); },
                   {"ready", kResetEvent}, 0},
        ReaderCase{"WaitingIsGivenUpAtOnce", false,
                   [](Harness& h) { h.transport->reportState(TransportState::waiting, kReset); },
                   {kResetEvent}, 0},
        ReaderCase{"OwnerCancelReportedByStateFirst", true, [](Harness& h) { h.connection->cancel(); },
                   {"ready", "closed"}, 0},
        ReaderCase{"OwnerCancelReportedByReadErrorFirst", true,
                   [](Harness& h) {
                     // A cancel surfaces both as a state change and as a failed read, and the
                     // first to arrive decides the event. With the read error first, the owner
                     // hears ECANCELED instead of a plain close; either way it hears one close.
                     h.transport->setCancelOrder(ScriptedTransport::CancelOrder::receiveErrorFirst);
                     h.connection->cancel();
                   },
                   {"ready", kCancelledEvent}, 0},
        ReaderCase{"CancelAfterCloseReportsNothingMore", true,
                   [](Harness& h) {
                     h.connection->cancel();
                     // The first close has to be delivered before the repeats, so that the second
                     // cancel and the late states meet a connection that is already closed.
                     h.run();
                     h.connection->cancel();
                     h.transport->reportState(TransportState::cancelled);
                     h.transport->reportState(TransportState::failed, kReset);
                   },
                   {"ready", "closed"}, 0},
        ReaderCase{"CancelledBeforeReady", false, [](Harness& h) { h.connection->cancel(); }, {"closed"}, 0},
        ReaderCase{"SetupAndPreparingAreIgnored", false,
                   [](Harness& h) {
                     h.transport->reportState(TransportState::setup);
                     h.transport->reportState(TransportState::preparing);
                     h.transport->becomeReady();
                     h.run();
                     h.transport->feed(control("{}"));
                   },
                   {"ready", "control 7b7d"}, 7}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// A peer that announces the largest frame and sends only part of it costs what it sent (at most twice,
// while the payload doubles), not what it announced.
TEST(FramedConnectionTest, PayloadGrowsWithTheBytesThatArrived) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  // Allocated before the baseline is taken, so the test's own copy of the body does not count as
  // growth.
  const Bytes body = pattern(kLargest);
  const std::size_t before = velorine::testing::heapInUse();
  h.transport->feed(concat({header(kMaxFrameLength), {2}}));
  std::size_t offset = 0;
  // The pieces add up to 1,114,312 bytes, so kLargest must be at least that for the subspans to
  // stay in range.
  for (const std::size_t piece : {std::size_t{200}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
    h.transport->feed(base::ByteView(body).subspan(offset, piece));
    offset += piece;
    h.run();
    // The fake keeps its own copy of the stream: count that once and the payload's capacity on top.
    EXPECT_LE(velorine::testing::heapGrowthSince(before), 3 * offset + 64 * 1024)
        << "after " << offset << " of " << kLargest << " bytes";
  }
  // More than a megabyte has arrived, yet a video event comes only with the complete payload.
  EXPECT_EQ(h.events, std::vector<std::string>{"ready"});
  h.transport->feed(base::ByteView(body).subspan(offset));
  h.run();
  EXPECT_EQ(h.events, (std::vector<std::string>{"ready", "video " + describePattern(kLargest)}));
}

TEST(FramedConnectionTest, OwnerThatClearsTheHandlerBeforeCancellingHearsNothing) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  h.transport->feed(control("{}"));
  // The frame was fed without running the queue, so it is still undelivered when the handler goes
  // away. The connection must drop it and still reach the closed state, which does not depend on
  // anyone listening.
  h.queue.sync([&] { h.connection->setEventHandler(nullptr); });
  h.connection->cancel();
  h.run();
  EXPECT_EQ(h.events, std::vector<std::string>{"ready"});
  EXPECT_TRUE(h.connection->isClosed());
}

TEST(FramedConnectionTest, HandlerMayClearItselfAndCancelWhileHandlingAFrame) {
  Harness h;
  h.queue.sync([&] {
    // Replaces the handler installed by Harness, so this one has to record events itself.
    h.connection->setEventHandler([&h](FramedConnection::Event event) {
      h.events.push_back(describe(event));
      if (std::holds_alternative<FramedConnection::Control>(event)) {
        // Clears the handler that is executing. The connection must keep the running closure alive
        // past this call, because the next statement still uses its captured h.
        h.connection->setEventHandler(nullptr);
        h.connection->cancel();
      }
    });
  });
  h.transport->becomeReady();
  h.run();
  // Both frames arrive together, so the second may already be at hand when the first clears the
  // handler; it must still not be reported.
  h.transport->feed(concat({control("a"), control("b")}));
  h.run();
  EXPECT_EQ(h.events, (std::vector<std::string>{"ready", "control 61"}));
}

// Built without Harness, which would hold its own reference and keep the connection alive.
TEST(FramedConnectionTest, OwnerMayDropTheConnectionFromItsHandler) {
  base::ManualExecutor queue;
  auto transport = ScriptedTransport::create(queue);
  auto connection = FramedConnection::create(transport, queue);
  std::weak_ptr<FramedConnection> weak = connection;
  int events = 0;
  queue.sync([&] {
    connection->setEventHandler([&](FramedConnection::Event) {
      ++events;
      // Drops the owner's reference from inside a callback, so the connection has to hold on to
      // itself until the callback returns.
      connection.reset();
    });
    connection->start();
  });
  transport->becomeReady();
  queue.runUntilIdle();
  transport->feed(control("a"));
  queue.runUntilIdle();
  EXPECT_EQ(events, 1);
  // The transport and the queue still exist here, so expiry shows that neither keeps a strong
  // reference that would leak the connection.
  EXPECT_TRUE(weak.expired());
}

TEST(FramedConnectionTest, SendsAreAsynchronousOrderedAndDroppedAfterClose) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  h.connection->send(control("1"));
  h.connection->send(control("2"));
  EXPECT_TRUE(h.transport->sent().empty());  // nothing is written before the queue runs
  h.run();
  h.connection->send(control("3"));
  h.run();
  EXPECT_EQ(h.transport->sent(), (std::vector<Bytes>{control("1"), control("2"), control("3")}));

  h.connection->cancel();
  h.run();
  // Sending after the close is allowed and has no effect: the count stays at three and no further
  // event or error is raised.
  h.connection->send(control("4"));
  h.run();
  EXPECT_EQ(h.transport->sent().size(), 3u);
  EXPECT_EQ(h.events, (std::vector<std::string>{"ready", "closed"}));
}

TEST(FramedConnectionTest, SendIssuedOnTheQueueRunsAfterTheCurrentWork) {
  Harness h;
  h.queue.sync([&] {
    h.connection->setEventHandler([&h](FramedConnection::Event event) {
      if (std::holds_alternative<FramedConnection::Ready>(event)) {
        h.connection->send(control("late"));
        // Records how many frames the transport had right after send() returned. "0" shows that
        // send() posts its work even when called on the queue, rather than writing in the middle
        // of the handler.
        h.events.push_back(std::to_string(h.transport->sent().size()));
      }
    });
  });
  h.transport->becomeReady();
  h.run();
  EXPECT_EQ(h.events, std::vector<std::string>{"0"});
  EXPECT_EQ(h.transport->sent().size(), 1u);
}

TEST(FramedConnectionTest, SendBacklogCountsWhatThePeerHasNotTaken) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  h.transport->holdSends();
  const Bytes a = control("first"), b = makeFrame(FrameKind::video, pattern(1000));
  h.connection->send(a);
  h.connection->send(b);
  // Backlog is frame bytes plus a fixed cost per send: 10 for "first" (4 + 1 + 5), 1005 for the
  // video frame, and twice kQueuedSendCost.
  const std::size_t held = a.size() + b.size() + 2 * FramedConnection::kQueuedSendCost;
  EXPECT_EQ(h.connection->sendBacklog(), held) << "counted when send() is called";
  h.run();
  EXPECT_EQ(h.connection->sendBacklog(), held) << "the peer has not taken them";
  h.transport->releaseSends();
  h.run();
  EXPECT_EQ(h.connection->sendBacklog(), 0u);
  EXPECT_EQ(h.transport->sent(), (std::vector<Bytes>{a, b}));

  // Held when the connection closes, and sent after it: both leave the backlog.
  h.transport->holdSends();
  h.connection->send(a);
  h.run();
  h.connection->cancel();
  // Issued before the queue has run the cancel, so one send is held by the transport and another
  // is still on its way. Each must give back what it added, or the backlog would never return to
  // zero.
  h.connection->send(b);
  h.run();
  EXPECT_EQ(h.connection->sendBacklog(), 0u);
  EXPECT_EQ(h.events, (std::vector<std::string>{"ready", "closed"}));
}

// A phone that sends pings and reads nothing is cut on the backlog: the backlog must count what the queued
// replies really hold, not the few bytes each carries.
TEST(FramedConnectionTest, SendBacklogCoversWhatQueuedTinyFramesHold) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  h.transport->holdSends();
  // Taken once the connection is ready, so the growth measured below comes from the sends and not
  // from setup.
  const std::size_t before = velorine::testing::heapInUse();
  // Each frame is only 9 bytes, so 10,000 of them carry 90,000 bytes, while the heap also holds
  // what is needed to queue each one. The backlog is checked twice because the holder changes from
  // the executor to the transport, and kQueuedSendCost has to cover both.
  for (int i = 0; i < 10'000; ++i) h.connection->send(control("pong"));
  EXPECT_GE(h.connection->sendBacklog(), velorine::testing::heapGrowthSince(before)) << "posted";
  h.run();
  EXPECT_GE(h.connection->sendBacklog(), velorine::testing::heapGrowthSince(before)) << "held by the transport";
}

TEST(FramedConnectionTest, FailedSendClosesWithItsError) {
  Harness h;
  h.transport->becomeReady();
  h.run();
  // Must come before the send, whose failure then closes the connection through the same single
  // event as a failed read and cancels the transport too.
  h.transport->failSends(kReset);
  h.connection->send(control("x"));
  h.run();
  EXPECT_EQ(h.events, (std::vector<std::string>{"ready", kResetEvent}));
  EXPECT_GE(h.transport->cancelCount(), 1);
}

TEST(FramedConnectionTest, ReleasedConnectionIgnoresLateCallbacks) {
  base::ManualExecutor queue;
  auto transport = ScriptedTransport::create(queue);
  int events = 0;
  {
    auto connection = FramedConnection::create(transport, queue);
    queue.sync([&] {
      connection->setEventHandler([&](FramedConnection::Event) { ++events; });
      connection->start();
    });
    transport->becomeReady();
    queue.runUntilIdle();
    ASSERT_EQ(events, 1);
    // Queued but not run before the scope ends, so the work outlives the connection. It must
    // neither keep it alive nor write the frame.
    connection->send(control("x"));
  }
  // The transport outlives the connection and still has callbacks from it. Data and a failure
  // arriving now must find the connection gone and leave the event count at one.
  transport->feed(control("a"));
  transport->reportState(TransportState::failed, kReset);
  queue.runUntilIdle();
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(transport->sent().empty());
}

TEST(MakeFrameTest, WritesLengthKindAndPayload) {
  EXPECT_EQ(control("{}"), (Bytes{0x00, 0x00, 0x00, 0x03, 0x01, 0x7B, 0x7D}));
  EXPECT_EQ(makeFrame(FrameKind::video, {}), (Bytes{0x00, 0x00, 0x00, 0x01, 0x02}));
  // The payload size is chosen so that the length, 0x012345 + 1 = 0x012346, has three different
  // non-zero bytes; a wrong byte order or a forgotten kind byte would show.
  auto big = makeFrame(FrameKind::video, pattern(0x012345));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0x00, 0x01, 0x23, 0x46, 0x02}));
  EXPECT_EQ(big.size(), 5u + 0x012345);
}

TEST(WireErrorTest, DescriptionsNameTheProblem) {
  EXPECT_EQ(WireError::unknownKind(3).description(), "unknown frame kind 3");
  // Equality takes in the kind as well as the code, so two unknown-kind errors match only for the
  // same kind.
  EXPECT_NE(WireError::tooLarge(), WireError::truncated());
  EXPECT_EQ(WireError::unknownKind(3), WireError::unknownKind(3));
  EXPECT_NE(WireError::unknownKind(3), WireError::unknownKind(4));
}

}  // namespace
}  // namespace velorine::protocol
