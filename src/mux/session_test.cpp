// Sessions and streams against a fake peer on a real loopback TCP connection,
// asserting on the exact bytes that cross the wire.
#include "mux/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "mux/stream.h"
#include "mux/testutil.h"

namespace brivola::mux {
namespace {

using namespace testing;

// The wire form of kDst that encode must produce; its last two bytes are 443 big-endian.
const Endpoint kDst = IPEndpoint(base::IPAddr::V4(203, 0, 113, 5), 443);
const Bytes kDstBytes = {0, 1, 203, 0, 113, 5, 0x01, 0xbb};

// A session on one end of a loopback connection and a fake phone on the other.
struct Rig {
  // The session's log lines are captured so tests can assert on them.
  LogCapture log;
  std::shared_ptr<Session> s;
  std::unique_ptr<FakePeer> phone;

  explicit Rig(Kind kind = Kind::T, Config cfg = {}, std::shared_ptr<base::Conn> wrap = nullptr) {
    auto [a, b] = tcpPair();
    cfg.Logf = log.logf();
    // When wrap is given, it replaces end a as the session's transport, and the phone stays on end
    // b.
    s = NewSession(wrap ? wrap : a, kind, std::move(cfg));
    phone = std::make_unique<FakePeer>(b);
  }
  // Closing ends the session's tasks before the rig's members go away.
  ~Rig() { s->Close(); }

  // Opens a stream to kDst and has the phone answer it with this SYN_ACK payload.
  std::shared_ptr<Stream> open(const Bytes& synAck = {0}) {
    auto [st, err] = s->Open(kDst);
    EXPECT_FALSE(err) << err.Text();
    if (!st) return nullptr;
    Bytes syn = phone->next();
    // Byte 1 of a frame header is its type.
    EXPECT_EQ(syn.size() > 1 ? syn[1] : 0, uint8_t(frameType::SYN));
    // A default answer of {0} is status 0, which opens the stream with no window field.
    phone->send(frameType::SYN_ACK, st->ID(), synAck);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    EXPECT_FALSE(st->WaitOpen(ctx));
    cancel();
    return st;
  }
};

// Reads exactly n bytes from the stream.
Bytes readN(Stream& st, size_t n) {
  // A single Read may return fewer bytes, so the loop keeps reading until n bytes have arrived or
  // an error occurs.
  Bytes out(n);
  size_t got = 0;
  st.SetReadDeadline(base::Now() + 5s);
  while (got < n) {
    auto [k, err] = st.Read(std::span<uint8_t>(out).subspan(got));
    got += k;
    if (err) {
      ADD_FAILURE() << "read: " << err.Text();
      out.resize(got);
      break;
    }
  }
  // Cleared so later reads in the same test have no leftover deadline.
  st.SetReadDeadline(base::kNoDeadline);
  return out;
}

// Shows how a read ends: "data" if bytes arrived, otherwise the error text.
std::string readErr(Stream& st) {
  uint8_t b[16];
  st.SetReadDeadline(base::Now() + 5s);
  auto [n, err] = st.Read(b);
  st.SetReadDeadline(base::kNoDeadline);
  if (n > 0) return "data";
  return err.Text();
}

// Reads DATA frames for stream id until total payload bytes arrived; returns the
// piece sizes and the bytes.
std::pair<std::vector<size_t>, Bytes> drain(FakePeer& p, uint32_t id, size_t total) {
  std::vector<size_t> sizes;
  Bytes data;
  // Stops early when next returns an empty frame, meaning the phone's read ended.
  while (data.size() < total) {
    Bytes f = p.next();
    if (f.empty()) break;
    // Rebuilding the frame from its own payload checks type, id and length in one comparison. Byte
    // 8 is where the payload starts.
    if (f != F(frameType::DATA, id, Bytes(f.begin() + 8, f.end()))) {
      ADD_FAILURE() << "not a DATA frame for stream " << id;
      break;
    }
    sizes.push_back(f.size() - 8);
    data.insert(data.end(), f.begin() + 8, f.end());
  }
  return {sizes, data};
}

// With the default 1 MiB window each SYN carries 00 10 00 00 after the endpoint. A configured
// window of 100000 is announced as is, and a U SYN carries only the endpoint.
TEST(Session, SynCarriesEndpointAndWindowWithOddIds) {
  Rig t;
  for (uint32_t want : {1u, 3u, 5u}) {
    auto [st, err] = t.s->Open(kDst);
    ASSERT_FALSE(err);
    EXPECT_EQ(st->ID(), want);
    EXPECT_EQ(t.phone->next(), F(frameType::SYN, want, cat({kDstBytes, {0x00, 0x10, 0x00, 0x00}})));
  }
  EXPECT_EQ(t.s->Stats().Opened, 3u);
  EXPECT_EQ(t.s->Stats().Streams, 3u);

  Config small;
  small.ReceiveWindow = 100000;
  Rig w(Kind::T, small);
  ASSERT_FALSE(w.s->Open(kDst).second);
  EXPECT_EQ(w.phone->next(), F(frameType::SYN, 1, cat({kDstBytes, U32(100000)})));

  Rig u(Kind::U);
  ASSERT_FALSE(u.s->Open(kDst).second);
  EXPECT_EQ(u.phone->next(), F(frameType::SYN, 1, kDstBytes));
}

TEST(Stream, WriteSplitsWithinCreditAndWaitsForMore) {
  Rig t;
  auto st = t.open();
  Bytes first = pattern(100000, 1);
  auto [n, err] = st->Write(first);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 100000u);
  auto [sizes, got] = drain(*t.phone, 1, first.size());
  // The default send credit is 262144 and pieces are capped at 32768. Three full pieces make 98304
  // bytes, leaving 1696 for the last.
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(got, first);

  // 162144 bytes of credit are left: a longer write stops there at its deadline.
  Bytes second = pattern(162145, 2);
  // The phone has to keep reading concurrently, or the transport would fill and block the writer.
  auto fut = std::async(std::launch::async, [&] { return drain(*t.phone, 1, 162144); });
  st->SetWriteDeadline(base::Now() + 300ms);
  auto [n2, err2] = st->Write(second);
  // 262144 minus 100000 is 162144 bytes of credit. The extra byte waits for credit until the 300
  // ms deadline, and Write reports how much was sent.
  EXPECT_EQ(n2, 162144u);
  EXPECT_TRUE(err2.Timeout());
  EXPECT_EQ(err2.Text(), "i/o timeout");
  EXPECT_EQ(fut.get().second, Bytes(second.begin(), second.end() - 1));
  // BytesUp counts only payload that actually went out.
  EXPECT_EQ(t.s->Stats().BytesUp, 100000u + 162144u);

  // More credit lets the next write through.
  st->SetWriteDeadline(base::kNoDeadline);
  t.phone->send(frameType::WINDOW_UPDATE, 1, U32(4));
  auto [n3, err3] = st->Write(Bytes{7, 8, 9, 10});
  EXPECT_FALSE(err3);
  EXPECT_EQ(n3, 4u);
  EXPECT_EQ(t.phone->next(), F(frameType::DATA, 1, {7, 8, 9, 10}));
}

// The send window is read from the four bytes after the SYN_ACK status. Each case writes one byte
// more than the window and expects exactly the window to go out before the deadline.
TEST(Stream, SendWindowFromSynAck) {
  const struct {
    const char* name;
    Bytes synAck;
    size_t window;
  } cases[] = {
      {"announced 40000", cat({{0}, U32(40000)}), 40000},
      {"announced 0 means the default", cat({{0}, U32(0)}), 262144},
      {"short window field is ignored", {0, 0, 0, 1}, 262144},
      {"bytes behind the window are ignored", cat({{0}, U32(5000), {1, 2, 3}}), 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    auto st = t.open(c.synAck);
    auto fut = std::async(std::launch::async, [&] { return drain(*t.phone, 1, c.window); });
    st->SetWriteDeadline(base::Now() + 300ms);
    auto [n, err] = st->Write(pattern(c.window + 1));
    EXPECT_EQ(n, c.window);
    EXPECT_TRUE(err.Timeout());
    EXPECT_EQ(fut.get().second.size(), c.window);
  }
}

TEST(Stream, WindowUpdateResumesAndSaturates) {
  Rig t;
  // Starts with 10 bytes of credit, so the 300000-byte write stalls almost at once.
  auto st = t.open(cat({{0}, U32(10)}));
  auto fut = std::async(std::launch::async, [&] { return drain(*t.phone, 1, 300000); });
  auto w = std::async(std::launch::async, [&] { return st->Write(pattern(300000)); });
  // Two updates that would wrap a 32-bit window; saturated they let everything through.
  std::this_thread::sleep_for(50ms);
  t.phone->send(frameType::WINDOW_UPDATE, 1, U32(0xffffffff));
  t.phone->send(frameType::WINDOW_UPDATE, 1, U32(0xffffffff));
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  auto [n, err] = w.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 300000u);
  EXPECT_EQ(fut.get().second, pattern(300000));
  // An empty log shows the huge updates were not treated as a protocol violation.
  EXPECT_TRUE(t.log.lines().empty());
}

// From the cases, the threshold is half the receive window capped at 65536. The default 1048576
// gives 65536, 100000 gives 50000, and 4000000 gives 65536. Reading one byte short of it sends
// nothing; the next byte sends exactly that credit.
TEST(Stream, CreditGoesBackAtTheThreshold) {
  const struct {
    uint32_t window;
    size_t before;  // bytes read without an update
    uint32_t credit;
  } cases[] = {
      {0, 65535, 65536},          // default 1 MiB window: every 64 KiB
      {100000, 49999, 50000},     // half the window
      {4000000, 65535, 65536},    // never more than 64 KiB at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Config cfg;
    cfg.ReceiveWindow = c.window;
    Rig t(Kind::T, cfg);
    auto st = t.open();
    Bytes data = pattern(c.before + 1, 3);
    // The data goes out in 32768-byte pieces, matching what a sender would use.
    for (size_t off = 0; off < c.before; off += 32768) {
      size_t k = std::min<size_t>(32768, c.before - off);
      t.phone->send(frameType::DATA, 1, Bytes(data.begin() + off, data.begin() + off + k));
    }
    EXPECT_EQ(readN(*st, c.before), Bytes(data.begin(), data.end() - 1));
    // No update may be sent before the threshold is reached.
    EXPECT_TRUE(t.phone->quiet());
    t.phone->send(frameType::DATA, 1, Bytes{data.back()});
    EXPECT_EQ(readN(*st, 1), Bytes{data.back()});
    EXPECT_EQ(t.phone->next(), F(frameType::WINDOW_UPDATE, 1, U32(c.credit)));
  }
}

// Each case drives one violation. The stream must answer with RST, log the reason with its
// destination and leave the table. It must still give up the data queued before the violation,
// then end reads with readEnd and fail writes as reset. For "DATA past the credit": with a window
// of 14, hello (5 bytes) fits but 10 more makes 15, which overruns.
TEST(Stream, ProtocolViolationsResetTheStream) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const struct {
    const char* name;
    Kind kind;
    uint32_t window;
    bool answered;  // the phone sent SYN_ACK 0 first
    std::vector<Bytes> frames;
    const char* reason;
    const char* readEnd;  // what Read reports after any queued data
    Bytes queued;
  } cases[] = {
      {"DATA past the credit", Kind::T, 14, true,
       {F(frameType::DATA, 1, hello), F(frameType::DATA, 1, Bytes(10, 'x'))},
       "DATA overran the receive window", "mux: stream reset by the phone", hello},
      {"second FIN", Kind::T, 0, true, {F(frameType::FIN, 1), F(frameType::FIN, 1)},
       "FIN in a state that cannot receive it", "EOF", {}},
      {"FIN before SYN_ACK", Kind::T, 0, false, {F(frameType::FIN, 1)},
       "FIN in a state that cannot receive it", "mux: stream reset by the phone", {}},
      {"short WINDOW_UPDATE", Kind::T, 0, true, {F(frameType::WINDOW_UPDATE, 1, {0, 0, 1})},
       "bad WINDOW_UPDATE", "mux: stream reset by the phone", {}},
      {"WINDOW_UPDATE on U", Kind::U, 0, true, {F(frameType::WINDOW_UPDATE, 1, U32(1))},
       "bad WINDOW_UPDATE", "mux: stream reset by the phone", {}},
      {"WINDOW_UPDATE before SYN_ACK", Kind::T, 0, false, {F(frameType::WINDOW_UPDATE, 1, U32(1))},
       "WINDOW_UPDATE on a stream that is not open", "mux: stream reset by the phone", {}},
      {"DATA before SYN_ACK", Kind::T, 0, false, {F(frameType::DATA, 1, hello)},
       "DATA in a state that cannot receive", "mux: stream reset by the phone", {}},
      {"DATA after FIN", Kind::T, 0, true, {F(frameType::DATA, 1, hello), F(frameType::FIN, 1), F(frameType::DATA, 1, hello)},
       "DATA in a state that cannot receive", "EOF", hello},
      {"second SYN_ACK", Kind::T, 0, true, {F(frameType::SYN_ACK, 1, {0})},
       "SYN_ACK on a stream that is not opening", "mux: stream reset by the phone", {}},
      {"SYN_ACK status 4", Kind::T, 0, false, {F(frameType::SYN_ACK, 1, {4})},
       "malformed SYN_ACK", "mux: stream reset by the phone", {}},
      {"empty SYN_ACK", Kind::U, 0, false, {F(frameType::SYN_ACK, 1)},
       "malformed SYN_ACK", "mux: stream reset by the phone", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ReceiveWindow = c.window;
    Rig t(c.kind, cfg);
    std::shared_ptr<Stream> st;
    if (c.answered) {
      st = t.open();
    } else {
      st = t.s->Open(kDst).first;
      ASSERT_TRUE(st);
      // Discards the SYN so the next frame the phone reads is the answer to the violation.
      t.phone->next();
    }
    for (const auto& f : c.frames) t.phone->send(f);
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    // The log format is "stream <id> (<destination>): <reason>", as written by dispatch.
    EXPECT_TRUE(t.log.has(std::string("stream 1 (203.0.113.5:443): ") + c.reason)) << c.reason;
    EXPECT_EQ(t.s->Stats().Streams, 0u);
    if (!c.queued.empty()) {
      EXPECT_EQ(readN(*st, c.queued.size()), c.queued);
    }
    EXPECT_EQ(readErr(*st), c.readEnd);
    EXPECT_EQ(st->Write(hello).second.Text(), "mux: stream reset by the phone");
    // The stream is forgotten: its id is now unknown and answered with RST.
    t.phone->send(frameType::DATA, 1, hello);
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    st->Close();
    // Close on a stream that is already reset sends nothing more.
    EXPECT_TRUE(t.phone->quiet(50ms));
  }
}

TEST(Session, UnknownIdsAndInboundSyns) {
  Rig t;
  t.phone->send(frameType::DATA, 9, {1, 2});
  EXPECT_EQ(t.phone->next(), F(frameType::RST, 9));
  // Frames are handled in order, so the RST for 13 arriving next proves that 11 got no answer.
  t.phone->send(frameType::RST, 11);  // no answer to a reset of an unknown stream
  t.phone->send(frameType::FIN, 13);
  EXPECT_EQ(t.phone->next(), F(frameType::RST, 13));
  EXPECT_TRUE(t.log.lines().empty());

  t.phone->send(frameType::SYN, 2, cat({kDstBytes, U32(0)}));
  // The raw RST header for id 2: version, type, big-endian id and zero length.
  EXPECT_EQ(t.phone->next(), Bytes({1, 6, 0, 0, 0, 2, 0, 0}));
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"unexpected inbound SYN stream=2"});
  // A refused inbound SYN is never registered, so Opened stays 0.
  EXPECT_EQ(t.s->Stats().Opened, 0u);

  // The session stays up.
  EXPECT_FALSE(t.s->Err());
  auto st = t.open();
  EXPECT_EQ(st->ID(), 1u);
}

// An undecodable header ends the session. A Read blocked on an open stream and a WaitOpen on an
// unanswered stream both get the session's wrapped error, as does any later Open.
TEST(Session, BadHeaderEndsSessionAndEveryStream) {
  const struct {
    Bytes header;
    const char* text;
  } cases[] = {
      {{2, 3, 0, 0, 0, 1, 0, 0}, "mux: transport read: mux: unsupported protocol version 0x02"},
      {{1, 7, 0, 0, 0, 1, 0, 0}, "mux: transport read: mux: unknown frame type 0x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig t;
    auto st = t.open();
    auto [opening, oerr] = t.s->Open(kDst);
    ASSERT_FALSE(oerr);
    t.phone->next();
    t.phone->send(frameType::DATA, 1, {'a', 'b', 'c'});
    EXPECT_EQ(readN(*st, 3), (Bytes{'a', 'b', 'c'}));
    auto pending = std::async(std::launch::async, [&] { return readErr(*st); });
    auto waiting = std::async(std::launch::async, [&, opening = opening] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto err = opening->WaitOpen(ctx);
      cancel();
      return err.Text();
    });
    // Gives both waiters time to block before the bad header arrives.
    std::this_thread::sleep_for(20ms);
    t.phone->send(c.header);
    EXPECT_EQ(pending.get(), c.text);
    EXPECT_EQ(waiting.get(), c.text);
    EXPECT_TRUE(t.s->Done().WaitFor(5s));
    EXPECT_EQ(t.s->Err().Text(), c.text);
    EXPECT_EQ(t.s->Open(kDst).second.Text(), c.text);
    EXPECT_EQ(t.s->Stats().Streams, 0u);
    // An empty frame means the phone's read hit the end of the closed transport.
    EXPECT_EQ(t.phone->next().size(), 0u);  // the transport was closed
  }
}

// A close at a frame boundary counts as a clean channel close. In the third tail, the header
// announces 10 payload bytes in bytes 6 and 7 but only 3 follow, so EOF hits mid-frame.
TEST(Session, TransportEnd) {
  const struct {
    const char* name;
    Bytes tail;  // what the phone sends before closing
    const char* text;
    bool channelClosed;
  } cases[] = {
      {"between frames", {}, "mux: channel closed", true},
      {"inside a header", {1, 3, 0}, "mux: transport read: unexpected EOF", false},
      {"inside a payload", {1, 3, 0, 0, 0, 1, 0, 10, 1, 2, 3}, "mux: transport read: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    auto st = t.open();
    if (!c.tail.empty()) t.phone->send(c.tail);
    t.phone->close();
    EXPECT_TRUE(t.s->Done().WaitFor(5s));
    EXPECT_EQ(t.s->Err().Text(), c.text);
    EXPECT_EQ(t.s->Err().Is(ErrChannelClosed()), c.channelClosed);
    // The cause is unexpected EOF exactly when the end was not a clean channel close.
    EXPECT_EQ(c.channelClosed, t.s->Err().Cause().Is(base::ErrUnexpectedEOF()) == false);
    EXPECT_EQ(readErr(*st), c.text);
  }
}

TEST(Session, CloseKeepsCountersAndTheFirstError) {
  Rig t;
  auto st = t.open();
  ASSERT_FALSE(st->Write(Bytes(10, 1)).second);
  t.phone->send(frameType::DATA, 1, Bytes(5, 2));
  readN(*st, 5);
  // 8 header bytes plus the 10-byte DATA payload.
  ASSERT_EQ(t.phone->next().size(), 18u);

  // Close reports no error, and the session is done by the time it returns.
  EXPECT_FALSE(t.s->Close());
  EXPECT_TRUE(t.s->Done().IsSet());
  EXPECT_TRUE(t.s->Err().Is(ErrChannelClosed()));
  EXPECT_EQ(t.s->Open(kDst).second.Text(), "mux: channel closed");
  // Counters survive the end of the session; only the table is emptied.
  auto stats = t.s->Stats();
  EXPECT_EQ(stats.Streams, 0u);
  EXPECT_EQ(stats.BytesUp, 10u);
  EXPECT_EQ(stats.BytesDown, 5u);
  EXPECT_EQ(stats.Opened, 1u);
  EXPECT_EQ(readErr(*st), "mux: channel closed");
  EXPECT_EQ(st->Write(Bytes(1)).second.Text(), "mux: channel closed");

  t.s->Close();
  EXPECT_TRUE(t.s->Err().Is(ErrChannelClosed()));
  EXPECT_EQ(t.phone->next().size(), 0u);
  // The transport was closed once, so the phone sees plain EOF.
  EXPECT_TRUE(t.phone->lastErr.Is(base::ErrEOF()));
}

TEST(Session, DialEndsAndResetsOnExpiredContext) {
  Rig t;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // The phone never answers, so WaitOpen hits the 100 ms deadline and Dial closes the stream.
  auto [st, err] = t.s->Dial(ctx, kDst);
  cancel();
  EXPECT_FALSE(st);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(t.phone->next(), F(frameType::SYN, 1, cat({kDstBytes, {0, 0x10, 0, 0}})));
  // Closing an unanswered stream sends RST after the SYN.
  EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
  EXPECT_EQ(t.s->Stats().Streams, 0u);
  // The late answer finds no stream.
  t.phone->send(frameType::SYN_ACK, 1, {0});
  // The stream was forgotten, so the late SYN_ACK is treated as an unknown id.
  EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
}

TEST(Session, DialRefusedWithOpenError) {
  Rig t;
  auto phone = std::async(std::launch::async, [&] {
    Bytes syn = t.phone->next();
    t.phone->send(frameType::SYN_ACK, 1, {2});
    return syn;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto [st, err] = t.s->Dial(ctx, kDst);
  cancel();
  EXPECT_FALSE(st);
  const OpenError* oe = err.As<OpenError>();
  ASSERT_NE(oe, nullptr) << err.Text();
  // Status 2 in the SYN_ACK becomes the OpenError's Status and appears as "host unreachable" in
  // the text.
  EXPECT_EQ(oe->Status, 2);
  EXPECT_EQ(oe->Dest, kDst);
  EXPECT_EQ(err.Text(), "mux: phone could not open 203.0.113.5:443: host unreachable");
  // 8 header bytes, 8 endpoint bytes and the 4-byte window.
  EXPECT_EQ(phone.get().size(), 8u + 12u);
  EXPECT_TRUE(t.phone->quiet());  // a refused stream is not reset
  EXPECT_EQ(t.s->Stats().Streams, 0u);
}

// probeSyn is the SYN Probe must send: the probe endpoint followed by the default window. The last
// two cases run until the 300 ms limit: some bytes give their trimmed text with no error, while no
// bytes give the context's error.
TEST(Session, Probe) {
  const Bytes probeSyn = F(frameType::SYN, 1, {0, 1, 198, 18, 0, 1, 0xbf, 0x6a, 0, 0x10, 0, 0});
  const struct {
    const char* name;
    std::vector<Bytes> answer;
    base::Duration limit;
    std::string text;
    const char* err;
  } cases[] = {
      {"answered and ended", {F(frameType::SYN_ACK, 1, {0}), F(frameType::DATA, 1, Bytes{' ', 'B', 'V', '-', 'P', 'R', 'O', 'B', 'E', ' ', 'c', 'e', 'l', 'l', '=', 'u', 'p', '\n'}), F(frameType::FIN, 1)},
       5s, "BV-PROBE cell=up", ""},
      {"refused", {F(frameType::SYN_ACK, 1, {3})}, 5s, "", ""},
      {"never ended, some bytes", {F(frameType::SYN_ACK, 1, {0}), F(frameType::DATA, 1, {'B', 'V', ' '})}, 300ms, "BV", ""},
      {"never ended, no bytes", {F(frameType::SYN_ACK, 1, {0})}, 300ms, "", "context deadline exceeded"},
      {"never answered", {}, 300ms, "", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    // The fake phone answers only after it has read the SYN, so the frames never race ahead of the
    // stream's registration.
    auto phone = std::async(std::launch::async, [&] {
      Bytes syn = t.phone->next();
      for (const auto& f : c.answer) t.phone->send(f);
      return syn;
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.limit);
    auto [text, err] = t.s->Probe(ctx);
    cancel();
    EXPECT_EQ(phone.get(), probeSyn);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    // The context's end may close the stream on its own thread a moment later.
    EXPECT_TRUE(eventually([&] { return t.s->Stats().Streams == 0; }));
  }
  Rig u(Kind::U);
  auto [text, err] = u.s->Probe(base::Context::Background());
  EXPECT_EQ(err.Text(), "mux: probe needs the TCP channel");
  // A U session refuses Probe before writing anything.
  EXPECT_TRUE(u.phone->quiet(50ms));
}

// A transport whose writes can be held, to stall the session's writer.
class StallConn : public base::Conn {
 public:
  explicit StallConn(std::shared_ptr<base::Conn> c) : c_(std::move(c)) {}
  void stall(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  std::pair<size_t, base::Error> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      waiting_++;
      // Closing wins over stalling, so a blocked writer never outlives Close.
      cv_.wait(l, [&] { return !stalled_ || closed_; });
      waiting_--;
      if (closed_) return {0, base::ErrClosed()};
    }
    return c_->Write(b);
  }
  int waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return c_->Close();
  }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::Conn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool closed_ = false;
  int waiting_ = 0;
};

TEST(Session, StalledTransportDoesNotStopTheReader) {
  auto [a, b] = tcpPair();
  auto stall = std::make_shared<StallConn>(a);
  auto s = NewSession(stall, Kind::T, Config{});
  FakePeer phone(b);
  auto [st, err] = s->Open(kDst);
  ASSERT_FALSE(err);
  phone.next();
  phone.send(frameType::SYN_ACK, 1, {0});

  stall->stall(true);
  // Each DATA for one of 300 unknown ids asks for an RST while the writer is stuck.
  for (uint32_t id = 1001; id < 1001 + 2 * 300; id += 2) phone.send(frameType::DATA, id, {1});
  phone.send(frameType::DATA, 1, {'x', 'y', 'z'});
  // sendControl drops instead of waiting, so the reader keeps delivering frames to stream 1.
  EXPECT_EQ(readN(*st, 3), (Bytes{'x', 'y', 'z'}));  // read while the writer is stuck

  stall->stall(false);
  size_t resets = 0;
  // The first wait allows for the backlog; after that, 300 ms of silence ends the count.
  for (Bytes f = phone.next(1s); !f.empty(); f = phone.next(300ms)) {
    if (f[1] == uint8_t(frameType::RST)) resets++;
  }
  // One frame in the stuck write and a full queue behind it; the rest were dropped.
  EXPECT_GE(resets, 256u);
  EXPECT_LE(resets, 257u);
  s->Close();
}

TEST(Stream, LateWindowUpdateDoesNotResetAFinishingStream) {
  // The peer has sent FIN; our closing FIN is stuck behind a stalled transport
  // when the peer's last WINDOW_UPDATE arrives. It must not be answered with
  // RST: the RST could overtake the FIN and cut off the peer's unread data.
  auto [a, b] = tcpPair();
  auto stall = std::make_shared<StallConn>(a);
  auto s = NewSession(stall, Kind::T, Config{});
  FakePeer phone(b);
  auto [st, err] = s->Open(kDst);
  ASSERT_FALSE(err);
  phone.next();
  phone.send(frameType::SYN_ACK, 1, {0});
  phone.send(frameType::FIN, 1);
  EXPECT_EQ(readErr(*st), "EOF");

  stall->stall(true);
  auto closing = std::async(std::launch::async, [st = st] { return st->CloseWrite(); });
  // One blocked writer means the FIN is stuck inside Write with wmu_ held.
  ASSERT_TRUE(eventually([&] { return stall->waiting() == 1; }));  // the FIN is stuck
  phone.send(frameType::WINDOW_UPDATE, 1, U32(100));
  // DATA for unknown id 99 always draws an RST, so its arrival shows the reader has already
  // handled the WINDOW_UPDATE before it.
  phone.send(frameType::DATA, 99, {1});  // queued behind whatever the reader decided for stream 1
  std::this_thread::sleep_for(50ms);
  stall->stall(false);
  EXPECT_FALSE(closing.get());
  std::vector<Bytes> frames;
  for (Bytes f = phone.next(1s); !f.empty(); f = phone.next(200ms)) frames.push_back(f);
  // The FIN comes from the stream's writer and the RST from the control task, so their order on
  // the wire is not fixed.
  std::sort(frames.begin(), frames.end());  // the two writers may go in either order
  // Only the RST for 99 arrives, never one for stream 1.
  EXPECT_EQ(frames, (std::vector<Bytes>{F(frameType::FIN, 1), F(frameType::RST, 99)}));
  EXPECT_EQ(s->Stats().Streams, 0u);
  s->Close();
}

// Five half-close and close sequences, each on a fresh rig.
TEST(Stream, HalfCloseAndClose) {
  {
    SCOPED_TRACE("phone FIN first");
    Rig t;
    auto st = t.open();
    t.phone->send(frameType::DATA, 1, {'a', 'b'});
    t.phone->send(frameType::FIN, 1);
    EXPECT_EQ(readN(*st, 2), (Bytes{'a', 'b'}));
    EXPECT_EQ(readErr(*st), "EOF");
    // EOF repeats on every later Read.
    EXPECT_EQ(readErr(*st), "EOF");
    ASSERT_FALSE(st->Write(Bytes{'c'}).second);
    EXPECT_EQ(t.phone->next(), F(frameType::DATA, 1, {'c'}));
    // After the phone's FIN the stream stays registered until our side closes too.
    EXPECT_EQ(t.s->Stats().Streams, 1u);
    EXPECT_FALSE(st->CloseWrite());
    EXPECT_EQ(t.phone->next(), F(frameType::FIN, 1));
    EXPECT_EQ(t.s->Stats().Streams, 0u);
    EXPECT_EQ(st->State(), streamState::closed);
    st->Close();
    EXPECT_TRUE(t.phone->quiet());
  }
  {
    SCOPED_TRACE("our FIN first, twice");
    Rig t;
    auto st = t.open();
    EXPECT_FALSE(st->CloseWrite());
    EXPECT_FALSE(st->CloseWrite());
    // Two CloseWrite calls put exactly one FIN on the wire.
    EXPECT_EQ(t.phone->next(), F(frameType::FIN, 1));
    EXPECT_EQ(st->Write(Bytes{1}).second.Text(), "mux: stream closed");
    EXPECT_EQ(st->WritePacket(Bytes{1}).Text(), "mux: stream closed");
    t.phone->send(frameType::DATA, 1, {'z'});
    EXPECT_EQ(readN(*st, 1), Bytes{'z'});
    t.phone->send(frameType::FIN, 1);
    EXPECT_EQ(readErr(*st), "EOF");
    // The reader task removes the stream after the phone's FIN, so this polls.
    EXPECT_TRUE(eventually([&] { return t.s->Stats().Streams == 0; }));
    st->Close();
    EXPECT_TRUE(t.phone->quiet());
    uint8_t none[1];
    // A zero-length Read returns 0 with no error even on a finished stream.
    EXPECT_EQ(st->Read(std::span<uint8_t>(none, 0)), (std::pair<size_t, base::Error>{0, base::Error()}));
  }
  {
    SCOPED_TRACE("Close resets once");
    Rig t;
    auto st = t.open();
    t.phone->send(frameType::DATA, 1, {'q'});
    EXPECT_TRUE(eventually([&] { return t.s->Stats().BytesDown == 1; }));
    st->Close();
    st->Close();
    // Two Close calls send exactly one RST.
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    EXPECT_TRUE(t.phone->quiet());
    EXPECT_EQ(readErr(*st), "mux: stream closed");  // queued data dropped
    EXPECT_EQ(t.s->Stats().Streams, 0u);
  }
  {
    SCOPED_TRACE("CloseWrite while opening");
    Rig t;
    auto [st, err] = t.s->Open(kDst);
    t.phone->next();
    EXPECT_FALSE(st->CloseWrite());
    // While the SYN is unanswered, CloseWrite sends nothing and leaves the state as opening.
    EXPECT_TRUE(t.phone->quiet());
    EXPECT_EQ(st->State(), streamState::opening);
  }
  {
    SCOPED_TRACE("RST from the phone");
    Rig t;
    auto st = t.open();
    t.phone->send(frameType::DATA, 1, {'r'});
    t.phone->send(frameType::RST, 1);
    EXPECT_EQ(readN(*st, 1), Bytes{'r'});
    EXPECT_EQ(readErr(*st), "mux: stream reset by the phone");
    EXPECT_TRUE(st->Write(Bytes{1}).second.Is(ErrStreamReset()));
    st->Close();
    // An RST from the phone is never answered, even by Close.
    EXPECT_TRUE(t.phone->quiet());  // nothing answers a reset
  }
}

TEST(Stream, Datagrams) {
  Rig t(Kind::U);
  auto st = t.open({0, 9, 9, 9, 9});  // more bytes after the status are ignored on U
  // An empty DATA frame is delivered as an empty datagram, not as EOF.
  t.phone->send(frameType::DATA, 1);
  st->SetReadDeadline(base::Now() + 5s);
  auto [empty, eerr] = st->ReadPacket();
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  // 257 datagrams against a 256-entry queue, so the last one is dropped.
  for (uint32_t i = 0; i < 257; i++) t.phone->send(frameType::DATA, 1, U32(i));
  t.phone->send(frameType::DATA, 99, {});  // its RST proves the reader is past the 257
  EXPECT_EQ(t.phone->next(), F(frameType::RST, 99));
  for (uint32_t i = 0; i < 256; i++) {
    auto [p, err] = st->ReadPacket();
    ASSERT_FALSE(err) << i;
    ASSERT_EQ(p, U32(i));
  }
  st->SetReadDeadline(base::Now() + 100ms);
  EXPECT_TRUE(st->ReadPacket().second.Timeout());
  // BytesDown counts only the 256 accepted datagrams, 4 bytes each.
  EXPECT_EQ(t.s->Stats().BytesDown, 256u * 4);

  // An oversized datagram is refused without ending the session, as the final Err check shows.
  EXPECT_EQ(st->WritePacket(Bytes(65536)).Text(), "mux: frame payload exceeds 65535 bytes");
  EXPECT_EQ(st->WritePacket(Bytes(65535, 5)), base::Error());
  EXPECT_EQ(t.phone->next(), F(frameType::DATA, 1, Bytes(65535, 5)));
  // One Write on a U stream is one datagram, however large.
  ASSERT_FALSE(st->Write(Bytes(40000, 6)).second);
  EXPECT_EQ(t.phone->next(), F(frameType::DATA, 1, Bytes(40000, 6)));
  EXPECT_EQ(st->Write(Bytes(65536)).second.Text(), "mux: frame payload exceeds 65535 bytes");
  EXPECT_FALSE(t.s->Err());
}

TEST(Stream, DeadlinesAndAddresses) {
  Rig t;
  auto st = t.open();
  // A stream's addresses use the network name "brivola-mux"; the remote text is the destination.
  EXPECT_EQ(st->LocalAddr().network, "brivola-mux");
  EXPECT_EQ(st->LocalAddr().text, "mux");
  EXPECT_EQ(st->RemoteAddr().network, "brivola-mux");
  EXPECT_EQ(st->RemoteAddr().text, "203.0.113.5:443");

  // A deadline moved into the past wakes a waiting Read at once.
  uint8_t buf[8];
  auto pending = std::async(std::launch::async, [&] { return st->Read(buf); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // A deadline already in the past wakes the blocked Read with a timeout error.
  st->SetReadDeadline(base::Now() - 1s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto [n, err] = pending.get();
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Timeout());
  EXPECT_TRUE(err.Is(base::ErrTimeout()));

  // Queued data is still read after the deadline.
  t.phone->send(frameType::DATA, 1, {'d'});
  EXPECT_TRUE(eventually([&] { return t.s->Stats().BytesDown == 1; }));
  // Queued data is still returned even though the deadline has passed.
  EXPECT_EQ(st->Read(buf).first, 1u);

  // Moving a far deadline closer while a Read waits takes effect.
  st->SetReadDeadline(base::Now() + 60s);
  auto moved = std::async(std::launch::async, [&] { return st->Read(buf); });
  std::this_thread::sleep_for(20ms);
  st->SetReadDeadline(base::Now() + 50ms);
  ASSERT_EQ(moved.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(moved.get().second.Timeout());

  // The zero time removes the deadline: the next Read waits for data.
  st->SetDeadline(base::kNoDeadline);
  auto later = std::async(std::launch::async, [&] { return st->Read(buf); });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  t.phone->send(frameType::DATA, 1, {'e'});
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get().first, 1u);
}

// ---- the accepting side ----

// Collects the streams a session hands to its Accept callback.
struct Inbox {
  // Collects streams handed over by the Accept callback; next returns nullptr if none arrives
  // within wait.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Stream>> q;
  Config config() {
    Config c;
    c.Accept = [this](std::shared_ptr<Stream> s) {
      std::lock_guard<std::mutex> l(mu);
      q.push_back(std::move(s));
      cv.notify_all();
    };
    return c;
  }
  std::shared_ptr<Stream> next(base::Duration wait = 5s) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, wait, [&] { return !q.empty(); })) return nullptr;
    auto s = q.front();
    q.pop_front();
    return s;
  }
};

// The peer announces a 40000-byte window in its SYN. Data sent before Accept is queued, and a
// Write waits until the answer goes out.
TEST(Accept, AnswersWithWindowAndFollowsTheFrameRules) {
  Inbox in;
  Rig t(Kind::T, in.config());
  FakePeer& pc = *t.phone;
  pc.send(frameType::SYN, 1, cat({kDstBytes, U32(40000)}));
  auto st = in.next();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ID(), 1u);
  EXPECT_EQ(st->Dest(), kDst);
  EXPECT_EQ(st->State(), streamState::accepting);
  EXPECT_EQ(t.s->Stats().Opened, 1u);

  // Data before the answer is queued; a write waits for the answer.
  pc.send(frameType::DATA, 1, {'e', 'a', 'r', 'l', 'y'});
  auto writer = std::async(std::launch::async, [&] { return st->Write(pattern(50000)); });
  EXPECT_TRUE(pc.quiet(100ms));
  ASSERT_FALSE(st->Accept());
  // The answer is status 0 followed by our own 1048576-byte window.
  EXPECT_EQ(pc.next(), F(frameType::SYN_ACK, 1, {0, 0x00, 0x10, 0x00, 0x00}));
  // The opener announced 40000 bytes of window: the writer stops there.
  auto [sizes, data] = drain(pc, 1, 40000);
  // 40000 is one 32768-byte piece plus 7232.
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 7232}));
  EXPECT_TRUE(pc.quiet(100ms));
  pc.send(frameType::WINDOW_UPDATE, 1, U32(10000));
  // An update smaller than a piece goes out as a single 10000-byte frame.
  EXPECT_EQ(drain(pc, 1, 10000).first, std::vector<size_t>{10000});
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get().first, 50000u);

  EXPECT_EQ(readN(*st, 5), (Bytes{'e', 'a', 'r', 'l', 'y'}));
  // Credit flows back to the opener as the acceptor reads.
  pc.send(frameType::DATA, 1, Bytes(32768, 1));
  pc.send(frameType::DATA, 1, Bytes(32763, 2));
  readN(*st, 65531);
  // The 5 early bytes plus 65531 make 65536 read, which is the threshold for the default window,
  // so exactly 65536 credit goes back.
  EXPECT_EQ(pc.next(), F(frameType::WINDOW_UPDATE, 1, U32(65536)));

  pc.send(frameType::FIN, 1);
  EXPECT_EQ(readErr(*st), "EOF");
  EXPECT_FALSE(st->CloseWrite());
  EXPECT_EQ(pc.next(), F(frameType::FIN, 1));
  EXPECT_EQ(t.s->Stats().Streams, 0u);
  EXPECT_TRUE(t.log.lines().empty());
}

TEST(Accept, Cases) {
  const Bytes syn = cat({kDstBytes, U32(0)});
  {
    SCOPED_TRACE("U channel answer carries no window");
    Inbox in;
    Rig t(Kind::U, in.config());
    t.phone->send(frameType::SYN, 7, kDstBytes);
    auto st = in.next();
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->Accept());
    // On U, the SYN_ACK is the status byte alone.
    EXPECT_EQ(t.phone->next(), F(frameType::SYN_ACK, 7, {0}));
    ASSERT_FALSE(st->WritePacket(Bytes{1, 2}));
    EXPECT_EQ(t.phone->next(), F(frameType::DATA, 7, {1, 2}));
    // A second Accept fails and writes nothing.
    EXPECT_TRUE(st->Accept());  // only the first answer counts
    EXPECT_TRUE(t.phone->quiet(50ms));
  }
  {
    SCOPED_TRACE("FIN before the answer");
    Inbox in;
    Rig t(Kind::T, in.config());
    t.phone->send(frameType::SYN, 1, syn);
    auto st = in.next();
    ASSERT_TRUE(st);
    t.phone->send(frameType::DATA, 1, {'b', 'y', 'e'});
    t.phone->send(frameType::FIN, 1);
    // Frames are handled in order: once the RST for an unknown id comes back,
    // the FIN before it has been handled too.
    t.phone->send(frameType::DATA, 99, {0});
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 99));
    EXPECT_EQ(t.s->Stats().BytesDown, 3u);
    ASSERT_FALSE(st->Accept());
    // SYN_ACK on T is 8 header bytes plus status and window.
    EXPECT_EQ(t.phone->next().size(), 8u + 5u);
    // The FIN received before the answer leaves the stream read-closed but still writable.
    EXPECT_EQ(st->State(), streamState::readClosed);
    EXPECT_EQ(readN(*st, 3), (Bytes{'b', 'y', 'e'}));
    EXPECT_EQ(readErr(*st), "EOF");
    ASSERT_FALSE(st->Write(Bytes{'k'}).second);
    EXPECT_EQ(t.phone->next(), F(frameType::DATA, 1, {'k'}));
  }
  {
    SCOPED_TRACE("second FIN before the answer");
    Inbox in;
    Rig t(Kind::T, in.config());
    t.phone->send(frameType::SYN, 1, syn);
    auto st = in.next();
    ASSERT_TRUE(st);
    t.phone->send(frameType::FIN, 1);
    t.phone->send(frameType::FIN, 1);
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    // The second FIN is a violation even before the answer, and Accept then fails on the reset
    // stream.
    EXPECT_TRUE(t.log.has("stream 1 (203.0.113.5:443): second FIN"));
    EXPECT_TRUE(st->Accept());
    EXPECT_TRUE(t.phone->quiet(50ms));
  }
  {
    SCOPED_TRACE("Reject");
    const struct {
      uint8_t status, sent;
    } rejects[] = {{3, 3}, {2, 2}, {0, 1}};
    for (auto r : rejects) {
      Inbox in;
      Rig t(Kind::T, in.config());
      t.phone->send(frameType::SYN, 5, syn);
      auto st = in.next();
      ASSERT_TRUE(st);
      EXPECT_FALSE(st->Reject(r.status));
      EXPECT_EQ(t.phone->next(), F(frameType::SYN_ACK, 5, {r.sent}));
      // A rejected stream leaves the table, so later DATA for its id draws RST.
      EXPECT_EQ(t.s->Stats().Streams, 0u);
      t.phone->send(frameType::DATA, 5, {1});
      EXPECT_EQ(t.phone->next(), F(frameType::RST, 5));
      st->Close();
      EXPECT_TRUE(t.phone->quiet(50ms));
    }
  }
  {
    SCOPED_TRACE("duplicate and malformed SYNs");
    Inbox in;
    Rig t(Kind::T, in.config());
    t.phone->send(frameType::SYN, 1, syn);
    auto st = in.next();
    ASSERT_TRUE(st);
    t.phone->send(frameType::SYN, 1, syn);
    // A duplicate SYN is refused with RST, and the first stream stays untouched.
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    t.phone->send(frameType::SYN, 3, {0, 2, 0, 0, 0, 0});
    // A SYN whose endpoint does not decode is refused with RST. Neither refusal is logged or
    // passed to Accept.
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 3));
    EXPECT_FALSE(in.next(50ms));
    EXPECT_TRUE(t.log.lines().empty());
    // The first stream is untouched.
    ASSERT_FALSE(st->Accept());
    EXPECT_EQ(t.phone->next(), F(frameType::SYN_ACK, 1, {0, 0, 0x10, 0, 0}));
    EXPECT_EQ(t.s->Stats().Opened, 1u);
  }
  {
    SCOPED_TRACE("Close without an answer resets");
    Inbox in;
    Rig t(Kind::T, in.config());
    t.phone->send(frameType::SYN, 1, syn);
    auto st = in.next();
    ASSERT_TRUE(st);
    // Closing an accepted stream that was never answered sends RST.
    st->Close();
    EXPECT_EQ(t.phone->next(), F(frameType::RST, 1));
    EXPECT_EQ(t.s->Stats().Streams, 0u);
  }
}

}  // namespace
}  // namespace brivola::mux
