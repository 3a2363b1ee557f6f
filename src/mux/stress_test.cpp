// Many streams at once between a session and an accepting session over
// loopback: byte-exact delivery in both directions, half closes, resets,
// refusals, a session closed in the middle, and nothing left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "mux/session.h"
#include "mux/stream.h"
#include "mux/testutil.h"

namespace brivola::mux {
namespace {

using namespace testing;

// The port selects the server's behaviour in serve. flow picks one by a random draw, and datagrams
// uses kEcho with the "udp" domain.
constexpr uint16_t kEcho = 7, kSink = 9, kReset = 13, kRefuse = 17;

// The accepting side: echo, count, reset after a little, or refuse, by port.
void serve(std::shared_ptr<Stream> s) {
  uint16_t port = s->Dest().Port;
  // A refused stream is answered before Accept, so the dialer gets an OpenError carrying
  // kStatusConnectionRefused, which flow checks.
  if (port == kRefuse) {
    s->Reject(kStatusConnectionRefused);
    return;
  }
  // A non-empty error from Accept means the stream cannot be served; it is closed without reading.
  if (s->Accept()) {
    s->Close();
    return;
  }
  std::vector<uint8_t> buf(50000);
  // Datagram streams echo each packet whole until a read or a write fails.
  if (s->Dest().Domain == "udp") {
    for (;;) {
      auto [p, err] = s->ReadPacket();
      if (err || s->WritePacket(p)) break;
    }
    s->Close();
    return;
  }
  uint64_t total = 0;
  for (;;) {
    auto [n, err] = s->Read(buf);
    // Bytes are counted before the error check because a Read can return data together with an
    // error.
    total += n;
    if (err) {
      if (!err.Is(base::ErrEOF()) && getenv("MUX_STRESS_DEBUG")) fprintf(stderr, "serve %u read: %s\n", s->ID(), err.Text().c_str());
      if (err.Is(base::ErrEOF())) {
        // The sink answers only at EOF, giving the total as four big-endian bytes. flow sends
        // fewer than 400000 bytes, so the count fits in 32 bits.
        if (port == kSink) s->Write(U32(static_cast<uint32_t>(total)));
        s->CloseWrite();
      }
      break;
    }
    // Stopping here and closing with input still unread is what flow expects to see as
    // ErrStreamReset once 1000 bytes or more were sent.
    if (port == kReset && total >= 1000) break;
    if (port == kEcho) {
      if (auto werr = s->Write(std::span<const uint8_t>(buf.data(), n)).second) {
        if (getenv("MUX_STRESS_DEBUG")) fprintf(stderr, "serve %u write: %s\n", s->ID(), werr.Text().c_str());
        break;
      }
    }
  }
  s->Close();
}

// Reads to the end; the bytes and the error that ended it (none for EOF).
std::pair<Bytes, base::Error> readAll(Stream& s) {
  Bytes out;
  uint8_t buf[40000];
  for (;;) {
    auto [n, err] = s.Read(buf);
    // Bytes are appended before the error is examined, since the last Read may deliver data along
    // with EOF or another error.
    out.insert(out.end(), buf, buf + n);
    if (err) return {out, err.Is(base::ErrEOF()) ? base::Error() : err};
  }
}

// Writes data in random pieces, then half-closes.
base::Error writeAll(Stream& s, const Bytes& data, std::mt19937& rng) {
  size_t off = 0;
  while (off < data.size()) {
    // Pieces run from 1 to 70000 bytes, capped by what remains: with 5 bytes left and a draw
    // giving 12000, only 5 are written.
    size_t k = std::min<size_t>(data.size() - off, 1 + rng() % 70000);
    if (auto err = s.Write(std::span<const uint8_t>(data).subspan(off, k)).second) return err;
    off += k;
  }
  // CloseWrite sends the EOF that the echo and sink servers wait for before they answer and
  // finish.
  return s.CloseWrite();
}

struct Pair {
  std::shared_ptr<Session> pc, phone;
};

// Builds both sessions over one loopback TCP pair. Only the phone side has an Accept callback, so
// only it serves the streams the PC side dials.
Pair sessions(Kind kind) {
  auto [a, b] = tcpPair();
  Config phoneCfg, pcCfg;
  if (getenv("MUX_STRESS_DEBUG")) {
    pcCfg.Logf = base::Logf([](const std::string& l) { fprintf(stderr, "pc: %s\n", l.c_str()); });
    phoneCfg.Logf = base::Logf([](const std::string& l) { fprintf(stderr, "phone: %s\n", l.c_str()); });
  }
  phoneCfg.Accept = [](std::shared_ptr<Stream> s) { serve(std::move(s)); };
  return {NewSession(a, kind, pcCfg), NewSession(b, kind, phoneCfg)};
}

// One client flow; returns a failure text, empty when all was right.
std::string flow(Session& pc, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t r = rng() % 10;
  // Draws 0-5 give echo, 6-7 sink, 8 reset and 9 refuse, about 60/20/10/10 percent.
  uint16_t port = r < 6 ? kEcho : r < 8 ? kSink : r < 9 ? kReset : kRefuse;
  // The size is 0 to 399999 bytes, and the content comes from the seed, so a failing flow repeats
  // exactly.
  Bytes data = pattern(rng() % 400000, seed);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto [s, err] = pc.Dial(ctx, IPEndpoint(base::IPAddr::V4(192, 0, 2, 1), port));
  // The timeout bounds only the opening; the stream deadline set below bounds the transfer.
  cancel();
  if (port == kRefuse) {
    const OpenError* oe = err.As<OpenError>();
    return oe && oe->Status == kStatusConnectionRefused ? "" : "refusal: " + err.Text();
  }
  if (err) return "dial: " + err.Text();
  s->SetDeadline(base::Now() + 30s);
  // The writer runs beside readAll, so echoed bytes are drained while the rest is still being
  // sent. It holds its own copy of s, but data and seed are referenced, so writer.get() must run
  // before flow returns.
  auto writer = std::async(std::launch::async, [&, s = s] {
    std::mt19937 wr(seed + 1);
    return writeAll(*s, data, wr);
  });
  auto [got, rerr] = readAll(*s);
  base::Error werr = writer.get();
  s->Close();
  switch (port) {
    case kEcho:
      if (rerr || werr) return "echo: " + rerr.Text() + " / " + werr.Text();
      return got == data ? "" : "echo: bytes differ";
    case kSink:
      if (rerr || werr) return "sink: " + rerr.Text() + " / " + werr.Text();
      return got == U32(static_cast<uint32_t>(data.size())) ? "" : "sink: wrong count";
    default:
      // With fewer than 1000 bytes the reset server reaches EOF first and closes cleanly. For
      // example, 600 bytes give an empty reply and no error.
      if (data.size() < 1000 && !rerr) return "";  // ended before the reset point
      return rerr.Is(ErrStreamReset()) ? "" : "reset: " + rerr.Text();
  }
}

std::string datagrams(Session& pc, uint32_t seed) {
  std::mt19937 rng(seed);
  Endpoint udp;
  udp.Domain = "udp";
  udp.Port = kEcho;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto [s, err] = pc.Dial(ctx, udp);
  cancel();
  if (err) return "dial: " + err.Text();
  s->SetDeadline(base::Now() + 30s);
  // Makes 200 round trips: one packet of 0 to 1999 bytes goes out, and the same packet must come
  // back before the next is sent.
  for (int i = 0; i < 200; i++) {
    Bytes d = pattern(rng() % 2000, seed + i);
    if (auto werr = s->WritePacket(d)) return "write: " + werr.Text();
    auto [p, rerr] = s->ReadPacket();
    if (rerr) return "read: " + rerr.Text();
    if (p != d) return "datagram differs";
  }
  s->Close();
  return "";
}

// Waits for every future within the limit; a stuck one fails the test.
template <class F>
std::vector<std::string> collect(std::vector<std::future<std::string>>& fs, F onTimeout) {
  std::vector<std::string> out;
  // One deadline shared by all futures, so the whole wait lasts at most 60s rather than 60s each.
  auto end = base::Now() + 60s;
  for (auto& f : fs) {
    if (f.wait_until(end) != std::future_status::ready) {
      ADD_FAILURE() << "a flow did not finish in time";
      // onTimeout must make the stuck future finish, as closing its session does, because f.get()
      // below blocks until it is ready.
      onTimeout();
    }
    out.push_back(f.get());
  }
  return out;
}

void expectGone(std::weak_ptr<Session> a, std::weak_ptr<Session> b) {
  // Sessions are kept alive by their tasks and streams: both expiring means
  // no task and no stream was left behind.
  EXPECT_TRUE(eventually([&] { return a.expired() && b.expired(); }, 10s));
}

TEST(Stress, ManyStreamsBothDirections) {
  Pair t = sessions(Kind::T);
  Pair u = sessions(Kind::U);
  std::vector<std::future<std::string>> fs;
  // The tasks capture t and u by reference; collect waits for every one before the pairs are
  // changed.
  for (uint32_t i = 0; i < 40; i++) fs.push_back(std::async(std::launch::async, [&, i] { return flow(*t.pc, 1000 + i); }));
  for (uint32_t i = 0; i < 8; i++) fs.push_back(std::async(std::launch::async, [&, i] { return datagrams(*u.pc, 5000 + i); }));
  auto results = collect(fs, [&] {
    t.pc->Close();
    u.pc->Close();
  });
  for (size_t i = 0; i < results.size(); i++) EXPECT_EQ(results[i], "") << "flow " << i;

  EXPECT_TRUE(eventually([&] { return t.pc->Stats().Streams == 0 && t.phone->Stats().Streams == 0; }));
  EXPECT_TRUE(eventually([&] { return u.pc->Stats().Streams == 0 && u.phone->Stats().Streams == 0; }));
  // Bytes that meet a reset stream are dropped on arrival; every other byte counts on both sides.
  EXPECT_GE(t.pc->Stats().BytesUp, t.phone->Stats().BytesDown);
  EXPECT_EQ(t.phone->Stats().BytesUp, t.pc->Stats().BytesDown);
  // Each of the 40 flows dials once, whether refused or not, and Opened is checked against that
  // count.
  EXPECT_EQ(t.pc->Stats().Opened, 40u);
  EXPECT_FALSE(t.pc->Err());
  EXPECT_FALSE(t.phone->Err());

  std::weak_ptr<Session> w1 = t.pc, w2 = t.phone, w3 = u.pc, w4 = u.phone;
  t.pc->Close();
  u.pc->Close();
  // Closing the PC side ends the phone's session, with ErrChannelClosed as its error.
  EXPECT_TRUE(t.phone->Done().WaitFor(5s));
  EXPECT_TRUE(t.phone->Err().Is(ErrChannelClosed()));
  // Dropping the last strong references here lets expectGone see whether any task or stream still
  // holds the sessions.
  t = {};
  u = {};
  expectGone(w1, w2);
  expectGone(w3, w4);
}

TEST(Stress, SessionClosedInTheMiddle) {
  Pair t = sessions(Kind::T);
  std::vector<std::future<std::string>> fs;
  for (uint32_t i = 0; i < 16; i++) {
    fs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      auto [s, err] = t.pc->Dial(ctx, IPEndpoint(base::IPAddr::V4(192, 0, 2, 1), kEcho));
      cancel();
      // A dial that comes after the mid-test Close fails with ErrChannelClosed, and that counts as
      // a correct result.
      if (err) return err.Is(ErrChannelClosed()) ? "" : "dial: " + err.Text();
      // Each stream gets 8 << 20 = 8388608 bytes, far more than can pass before the close, which
      // comes after 1 MiB has been received.
      Bytes data = pattern(8 << 20, i);
      auto writer = std::async(std::launch::async, [&, s = s] {
        std::mt19937 rng(i);
        return writeAll(*s, data, rng);
      });
      auto [got, rerr] = readAll(*s);
      base::Error werr = writer.get();
      s->Close();
      // What arrived before the end is an exact prefix; the end is the session's.
      if (got != Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got.size()))) return "prefix differs";
      // The read side must end with the session's own close or with a transport error.
      if (!rerr.Is(ErrChannelClosed()) && !rerr.Text().starts_with("mux: transport")) return "read: " + rerr.Text();
      // The writer may have sent every piece and its CloseWrite before the close, so an empty werr
      // is accepted.
      if (werr && !werr.Is(ErrChannelClosed()) && !werr.Text().starts_with("mux: transport")) return "write: " + werr.Text();
      return "";
    }));
  }
  // Closing once the PC has received more than 1 MiB places the close in the middle of the
  // transfers.
  EXPECT_TRUE(eventually([&] { return t.pc->Stats().BytesDown > (1u << 20); }, 20s));
  t.pc->Close();
  // Nothing to do on timeout: the session is already closed.
  auto results = collect(fs, [] {});
  for (size_t i = 0; i < results.size(); i++) EXPECT_EQ(results[i], "") << "flow " << i;
  EXPECT_TRUE(t.phone->Done().WaitFor(5s));
  // After Close and the phone's Done, both stream counts must already be zero, checked at once
  // without polling.
  EXPECT_EQ(t.pc->Stats().Streams, 0u);
  EXPECT_EQ(t.phone->Stats().Streams, 0u);
  std::weak_ptr<Session> w1 = t.pc, w2 = t.phone;
  t = {};
  expectGone(w1, w2);
}

}  // namespace
}  // namespace brivola::mux
