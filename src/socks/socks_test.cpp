#include "socks/socks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace brivola::socks {
namespace {

using namespace std::chrono_literals;
using base::Error;

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> S(std::string_view s) { return {s.begin(), s.end()}; }

// Reads until the end of the stream or an error (a time-out fails the test's expectations).
std::pair<std::vector<uint8_t>, Error> ReadToEnd(base::Conn& c, base::Duration limit = 5s) {
  c.SetReadDeadline(base::Now() + limit);
  std::vector<uint8_t> out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto [n, err] = c.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (err) return {out, err.Is(base::ErrEOF()) ? Error() : err};
  }
}

// A loopback server that plays the destination the phone would connect to.
class Target {
 public:
  // serve runs once per accepted connection.
  explicit Target(std::function<void(base::TCPConn&)> serve) : serve_(std::move(serve)) {
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    ln_ = std::move(ln);
    thread_ = base::Thread([this] {
      for (;;) {
        auto [c, err] = ln_->Accept();
        if (err) return;
        serve_(*c);
        c->Close();
      }
    });
  }
  ~Target() {
    ln_->Close();
    thread_.Join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(ln_->Port()); }

 private:
  std::function<void(base::TCPConn&)> serve_;
  std::unique_ptr<base::TCPListener> ln_;
  base::Thread thread_;
};

// The dialer the proxy sees: records every destination and answers as told.
struct FakeDialer {
  std::mutex mu;
  std::vector<mux::Endpoint> dialled;
  std::optional<base::Duration> dialLimit;  // what the proxy gave the dial
  Error fail;                               // when set, every dial fails with it
  std::string target;                       // otherwise dial this loopback address
  base::Duration delay{};                   // before answering

  std::pair<std::shared_ptr<Stream>, Error> Dial(const base::Context& ctx, const mux::Endpoint& e) {
    std::string to;
    Error failWith;
    {
      std::lock_guard lk(mu);
      dialled.push_back(e);
      if (auto d = ctx.Deadline()) dialLimit = *d - base::Now();
      failWith = fail;
      to = target;
    }
    if (delay > 0s) std::this_thread::sleep_for(delay);
    if (failWith) return {nullptr, failWith};
    auto [c, err] = base::DialTCP(ctx, to);
    return {c, err};
  }
  std::vector<mux::Endpoint> Dialled() {
    std::lock_guard lk(mu);
    return dialled;
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  void Start(base::Duration limit = kHandshakeLimit) {
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    ln_ = std::move(ln);
    auto d = dialer_;
    serve_ = base::Thread([this, d, limit] {
      Serve(*ln_, [d](const base::Context& ctx, const mux::Endpoint& e) { return d->Dial(ctx, e); }, limit);
      served_ = true;
    });
  }
  void TearDown() override {
    if (ln_) ln_->Close();
    if (serve_.Joinable()) serve_.Join();
    EXPECT_TRUE(!ln_ || served_.load()) << "Serve did not end when its listener closed";
  }
  std::shared_ptr<base::TCPConn> Client() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto [c, err] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(ln_->Port()));
    cancel();
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  std::shared_ptr<FakeDialer> dialer_ = std::make_shared<FakeDialer>();
  std::unique_ptr<base::TCPListener> ln_;
  base::Thread serve_;
  std::atomic<bool> served_{false};
};

const std::vector<uint8_t> kGreeting = B({5, 1, 0});
const std::vector<uint8_t> kMethod = B({5, 0});
const std::vector<uint8_t> kOK = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::vector<uint8_t> kRefused = B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
const std::vector<uint8_t> kFailure = B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const std::vector<uint8_t> kConnect1234 = B({5, 1, 0, 1, 1, 2, 3, 4, 0, 80});

// Everything the proxy answers before the relay starts, for requests whose
// dial fails (or never happens): the exact bytes, then the connection closes.
TEST_F(ProxyTest, WireCases) {
  const mux::Endpoint to1234 = mux::IPEndpoint(base::IPAddr::V4(1, 2, 3, 4), 80);
  const Error refused = mux::NewOpenError(to1234, mux::kStatusConnectionRefused);
  const Error unreachable = mux::NewOpenError(to1234, mux::kStatusHostUnreachable);
  const Error noPhone = base::NewError("the iPhone is not connected");
  struct Case {
    const char* name;
    std::vector<uint8_t> send;
    Error dialFails;
    std::vector<uint8_t> want;
    std::optional<mux::Endpoint> dialled;  // none: the dialer must not be called
  };
  const std::vector<Case> cases = {
      {"socks4 greeting gets nothing", B({4, 1, 0, 80, 1, 2, 3, 4, 0}), {}, {}, {}},
      {"bind refused", Cat(kGreeting, B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80})), {}, Cat(kMethod, B({5, 7})), {}},
      {"udp associate refused", Cat(kGreeting, B({5, 3, 0, 1, 1, 2, 3, 4, 0, 80})), {}, Cat(kMethod, B({5, 7})), {}},
      {"request version 4 refused", Cat(kGreeting, B({4, 1, 0, 1, 1, 2, 3, 4, 0, 80})), {}, Cat(kMethod, B({5, 7})), {}},
      {"address type 2", Cat(kGreeting, B({5, 1, 0, 2, 1, 2, 3, 4, 0, 80})), {}, Cat(kMethod, B({5, 8})), {}},
      {"empty domain name", Cat(kGreeting, B({5, 1, 0, 3, 0, 0, 80})), {}, kMethod, {}},
      {"phone refused gives 5", Cat(kGreeting, kConnect1234), refused, Cat(kMethod, kRefused), to1234},
      {"host unreachable gives 1", Cat(kGreeting, kConnect1234), unreachable, Cat(kMethod, kFailure), to1234},
      {"no phone gives 1", Cat(kGreeting, kConnect1234), noPhone, Cat(kMethod, kFailure), to1234},
      {"dial time-out gives 1", Cat(kGreeting, kConnect1234), base::ErrDeadlineExceeded(), Cat(kMethod, kFailure),
       to1234},
      {"username/password offer still gets no-auth", Cat(B({5, 1, 2}), kConnect1234), refused,
       Cat(kMethod, kRefused), to1234},
      {"domain name goes to the phone", Cat(kGreeting, Cat(B({5, 1, 0, 3, 11}), Cat(S("example.com"), B({1, 187})))),
       noPhone, Cat(kMethod, kFailure), mux::Endpoint{{}, "example.com", 443}},
      {"ip literal as a name is an address",
       Cat(kGreeting, Cat(B({5, 1, 0, 3, 7}), Cat(S("1.2.3.4"), B({0, 80})))), noPhone, Cat(kMethod, kFailure), to1234},
      {"mapped ipv6 goes out as ipv4",
       Cat(kGreeting, B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80})), noPhone,
       Cat(kMethod, kFailure), to1234},
      {"ipv6", Cat(kGreeting, B({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})),
       noPhone, Cat(kMethod, kFailure), mux::IPEndpoint(*base::IPAddr::Parse("2001:db8::1"), 443)},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(dialer_->mu);
      dialer_->dialled.clear();
      dialer_->fail = c.dialFails;
    }
    auto conn = Client();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(c.send).second);
    auto [got, err] = ReadToEnd(*conn);
    conn->Close();
    // A reset after the close also counts as closed; a time-out does not.
    EXPECT_FALSE(err.Timeout()) << "the proxy did not close the connection";
    EXPECT_EQ(got, c.want);
    auto dialled = dialer_->Dialled();
    if (c.dialled) {
      ASSERT_EQ(dialled.size(), 1u);
      EXPECT_EQ(dialled[0], *c.dialled) << dialled[0].String();
      EXPECT_EQ(dialled[0].Addr.Is4(), c.dialled->Addr.Is4());
    } else {
      EXPECT_TRUE(dialled.empty());
    }
  }
  auto limit = dialer_->dialLimit;
  ASSERT_TRUE(limit.has_value());
  EXPECT_GT(*limit, 10s);
  EXPECT_LE(*limit, kDialLimit);
}

// Bytes flow both ways, each side's half close crosses to the other, and the
// side that closed first still receives everything the other sends.
TEST_F(ProxyTest, RelaysWithHalfCloseBothWays) {
  std::string fromTarget(300000, 'x');
  for (size_t i = 0; i < fromTarget.size(); i++) fromTarget[i] = static_cast<char>('a' + i % 23);
  base::Signal targetSawEOF;
  std::string targetGot;
  Target target([&](base::TCPConn& c) {
    // Reads the client's request to its end (the client's half close), then answers.
    auto [got, err] = ReadToEnd(c);
    EXPECT_FALSE(err) << err.Text();
    targetGot.assign(got.begin(), got.end());
    targetSawEOF.Set();
    EXPECT_FALSE(c.Write(S(fromTarget)).second);
    c.CloseWrite();
  });
  dialer_->target = target.Addr();
  Start();

  auto conn = Client();
  ASSERT_FALSE(conn->Write(Cat(kGreeting, B({5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}))).second);
  std::array<uint8_t, 12> rep{};
  conn->SetReadDeadline(base::Now() + 5s);
  ASSERT_FALSE(base::ReadFull(*conn, rep));
  EXPECT_EQ(std::vector<uint8_t>(rep.begin(), rep.end()), Cat(kMethod, kOK));

  ASSERT_FALSE(conn->Write(S("GET / HTTP/1.0\r\n\r\n")).second);
  ASSERT_FALSE(conn->CloseWrite());
  ASSERT_TRUE(targetSawEOF.WaitFor(5s)) << "the stream never saw the client's half close";
  auto [got, err] = ReadToEnd(*conn);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(got.begin(), got.end()), fromTarget);
  EXPECT_EQ(targetGot, "GET / HTTP/1.0\r\n\r\n");
}

// The far side finishing first: the client reads the end of stream and can
// still send, and what it sends arrives.
TEST_F(ProxyTest, StreamEndReachesClientWhileItKeepsSending) {
  base::Signal targetDone;
  std::string targetGot;
  Target target([&](base::TCPConn& c) {
    EXPECT_FALSE(c.Write(S("banner")).second);
    c.CloseWrite();
    auto [got, err] = ReadToEnd(c);
    EXPECT_FALSE(err) << err.Text();
    targetGot.assign(got.begin(), got.end());
    targetDone.Set();
  });
  dialer_->target = target.Addr();
  Start();

  auto conn = Client();
  ASSERT_FALSE(conn->Write(Cat(kGreeting, kConnect1234)).second);
  auto [got, err] = ReadToEnd(*conn);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, Cat(Cat(kMethod, kOK), S("banner")));
  ASSERT_FALSE(conn->Write(S("late words")).second);
  ASSERT_FALSE(conn->CloseWrite());
  ASSERT_TRUE(targetDone.WaitFor(5s));
  EXPECT_EQ(targetGot, "late words");
}

// The handshake deadline: a silent client is dropped, a client that reached
// the relay may sit idle past it.
TEST_F(ProxyTest, HandshakeDeadlineOnlyUntilTheReply) {
  Target target([](base::TCPConn& c) {
    auto [got, err] = ReadToEnd(c, 10s);
    if (!err) c.Write(got);  // echo, after the client's half close
  });
  dialer_->target = target.Addr();
  const auto limit = 300ms;
  Start(limit);

  auto silent = Client();
  auto t0 = base::Now();
  auto [got, err] = ReadToEnd(*silent, 5s);
  EXPECT_FALSE(err.Timeout()) << "a silent client was not disconnected";
  EXPECT_TRUE(got.empty());
  EXPECT_GE(base::Now() - t0, limit - 50ms);

  auto relayed = Client();
  ASSERT_FALSE(relayed->Write(Cat(kGreeting, B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}))).second);
  std::array<uint8_t, 12> rep{};
  relayed->SetReadDeadline(base::Now() + 5s);
  ASSERT_FALSE(base::ReadFull(*relayed, rep));
  std::this_thread::sleep_for(limit * 3);  // idle well past the handshake limit
  ASSERT_FALSE(relayed->Write(S("still here")).second);
  relayed->CloseWrite();
  auto [echo, err2] = ReadToEnd(*relayed);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(std::string(echo.begin(), echo.end()), "still here");
}

// A dial that outlasts the handshake deadline: no reply can be written, and the
// stream that did open is closed again.
TEST_F(ProxyTest, SlowDialClosesWithoutReply) {
  base::Signal streamClosed;
  Target target([&](base::TCPConn& c) {
    auto [got, err] = ReadToEnd(c);
    if (!err || !err.Timeout()) streamClosed.Set();
  });
  dialer_->target = target.Addr();
  dialer_->delay = 600ms;
  Start(200ms);
  auto conn = Client();
  ASSERT_FALSE(conn->Write(Cat(kGreeting, kConnect1234)).second);
  auto [got, err] = ReadToEnd(*conn);
  EXPECT_FALSE(err.Timeout());
  EXPECT_EQ(got, kMethod);
  EXPECT_TRUE(streamClosed.WaitFor(5s)) << "the opened stream was not closed";
}

}  // namespace
}  // namespace brivola::socks
