#include "tools/phone/phone.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>

#include "link/link.h"
#include "tools/phone/echo.h"
#include "tools/phone/run.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netdb.h>

#include <cerrno>
#endif

namespace brivola::phone {
namespace {

using namespace std::chrono_literals;

// Records a parse failure through EXPECT and still returns the endpoint, so a bad case shows up in
// the report instead of aborting the table.
mux::Endpoint ep(std::string_view host, uint16_t port) {
  auto [e, err] = mux::DomainEndpoint(host, port);
  EXPECT_FALSE(err) << err.Text();
  return e;
}

TEST(CommandLine, RefuseAndMapLists) {
  // The IPv6 entry checks that the last '=' splits key from value even though the key holds
  // colons.
  auto [refuse, err] = ParseRefuse("203.0.113.9:25=3,example.com=2,[2001:db8::1]:443=1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(refuse, (std::map<std::string, uint8_t>{{"203.0.113.9:25", 3}, {"example.com", 2}, {"[2001:db8::1]:443", 1}}));
  EXPECT_TRUE(ParseRefuse("").first.empty());
  // Rejected in turn: no '=', status 0, status 256, empty status, empty destination, an empty item
  // between commas, and a status that is not a number.
  for (const char* bad : {"203.0.113.9:25", "x=0", "x=256", "x=", "=3", "x=3,,y=2", "x=two"}) {
    EXPECT_TRUE(ParseRefuse(bad).second) << bad;
  }

  auto [m, merr] = ParseMap("example.com=127.0.0.1,203.0.113.5:443=127.0.0.1:8443,v6.test=[::1]:80,n.test=::1");
  ASSERT_FALSE(merr) << merr.Text();
  // Rejected in turn: a port that is not a number, an empty port, no '=', and an unclosed bracket.
  for (const char* bad : {"a=b:c", "a=127.0.0.1:", "a", "a=[::1"}) EXPECT_TRUE(ParseMap(bad).second) << bad;

  struct Case {
    mux::Endpoint dest;
    std::string target;
  };
  const Case cases[] = {
      {ep("example.com", 443), "127.0.0.1:443"},       // a name for every port, port kept
      {ep("203.0.113.5", 443), "127.0.0.1:8443"},      // exact destination, port replaced
      {ep("203.0.113.5", 80), "203.0.113.5:80"},       // another port: not mapped
      {ep("v6.test", 1), "[::1]:80"},
      {ep("n.test", 53), "[::1]:53"},
      {ep("2001:db8::7", 53), "[2001:db8::7]:53"},
      {ep("other.test", 8080), "other.test:8080"},  // names are dialled as names
  };
  for (const auto& c : cases) EXPECT_EQ(Target(m, c.dest), c.target) << c.dest.String();

  // "example.com:80" is not a key, so Lookup falls back to the host alone and finds status 2.
  const uint8_t* hit = Lookup(refuse, ep("example.com", 80));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, 2);
  EXPECT_FALSE(Lookup(refuse, ep("203.0.113.9", 26)));
}

// The error numbers differ between Winsock and POSIX, so each platform builds its own refused,
// unreachable, unknown-name and other codes.
TEST(CommandLine, StatusForDialErrors) {
#ifdef _WIN32
  const int refused = WSAECONNREFUSED, unreachable = WSAEHOSTUNREACH, noName = WSAHOST_NOT_FOUND,
            other = WSAECONNRESET;
#else
  const int refused = ECONNREFUSED, unreachable = EHOSTUNREACH, noName = EAI_NONAME, other = ECONNRESET;
#endif
  auto sys = [](int code) { return base::Error(std::make_shared<base::SysError>("dial tcp", code, "x")); };
  EXPECT_EQ(StatusFor(sys(refused)), 3);
  // Wrapping the system error must not hide its code; the wrapped refusal still maps to 3.
  EXPECT_EQ(StatusFor(base::Wrapf(sys(refused), "dial")), 3);
  EXPECT_EQ(StatusFor(sys(unreachable)), 2);
  EXPECT_EQ(StatusFor(sys(noName)), 2);
  EXPECT_EQ(StatusFor(sys(other)), 1);
  // A dial that timed out carries no system code and falls to the general status 1.
  EXPECT_EQ(StatusFor(base::ErrDeadlineExceeded()), 1);
}

// With stop already true, a successful Run returns as soon as the phone has started. Help exits 0
// and every bad input exits 2.
TEST(CommandLine, RunHelpAndBadArguments) {
  std::atomic<bool> stop{true};
  EXPECT_EQ(phone::Run({"-h"}, stop), 0);
  EXPECT_EQ(phone::Run({}, stop), 2);
  EXPECT_EQ(phone::Run({"-bogus", "x"}, stop), 2);
  // The key "short" is rejected; the next text parses but its empty a= leaves no address to dial.
  EXPECT_EQ(phone::Run({"brivola-hotspot:1;t=1;u=2;k=short;a=127.0.0.1"}, stop), 2);
  EXPECT_EQ(phone::Run({"brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw;a="}, stop), 2);  // nowhere to dial
  EXPECT_EQ(phone::Run({"-refuse", "x=0", "brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw;a=127.0.0.1"}, stop), 2);
  // A good text starts the phone, which stops at once here.
  EXPECT_EQ(phone::Run({"brivola-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw;a=127.0.0.1"}, stop), 0);
}

TEST(CommandLine, PairingFromTextOrFile) {
  const std::string text = "brivola-hotspot:1;t=50123;u=50124;k=AAECAwQFBgcICQoLDA0ODw;a=127.0.0.1";
  // Leading spaces and a trailing newline are trimmed before parsing.
  auto [a, err] = ReadPairing("  " + text + "\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.TCPPort, 50123);

  std::string path = ::testing::TempDir() + "phone_pairing.txt";
  // The file ends in CRLF, and the pairing read from it must equal the one read from the text.
  std::ofstream(path) << text << "\r\n";
  auto [b, ferr] = ReadPairing(path);
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(b, a);
  std::remove(path.c_str());
  // Once the file is gone, the argument is neither valid text nor a readable file, and the error
  // names the path.
  auto [c, missing] = ReadPairing(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "phone: " + path + " is neither a pairing text nor a readable file");
}

// A real link on loopback with a phone paired to it.
class Paired : public ::testing::Test {
 protected:
  void start(Options po) {
    link::Options lo;
    lo.OnChange = [this] {
      std::lock_guard<std::mutex> l(mu_);
      changes_++;
      cv_.notify_all();
    };
    auto [l, err] = link::Listen(std::move(lo));
    ASSERT_FALSE(err) << err.Text();
    link_ = l;
    po.Pairing = link_->Pairing({"127.0.0.1"});
    phone_ = Phone::Start(std::move(po));
    ASSERT_TRUE(waitUp());
  }
  void TearDown() override {
    if (phone_) phone_->Close();
    if (link_) link_->Close();
  }
  // Both channels up on the link's side.
  bool waitUp(std::shared_ptr<mux::Session> notT = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] {
      auto [t, u] = link_->Sessions();
      return t && u && t != notT;
    });
  }
  // Passing out hands the dial error to the caller instead of failing the test, for dials that are
  // expected to be refused.
  std::shared_ptr<mux::Stream> dial(mux::Kind kind, const mux::Endpoint& dest, base::Error* out = nullptr) {
    auto [t, u] = link_->Sessions();
    auto sess = kind == mux::Kind::T ? t : u;
    EXPECT_TRUE(sess);
    if (!sess) return nullptr;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto [s, err] = sess->Dial(ctx, dest);
    cancel();
    if (out) {
      *out = err;
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    return s;
  }
  std::pair<std::string, base::Error> probe(base::Duration limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    // The probe always goes over the T session.
    auto r = link_->Sessions().first->Probe(ctx);
    cancel();
    return r;
  }

  std::shared_ptr<link::Link> link_;
  std::shared_ptr<Phone> phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until the first error, which must be EOF; the 10 s deadline is set once and covers the
// whole read.
std::string readAll(base::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  c.SetReadDeadline(base::Now() + 10s);
  while (true) {
    auto [n, err] = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) {
      EXPECT_TRUE(err.Is(base::ErrEOF())) << err.Text();
      return out;
    }
  }
}

TEST_F(Paired, RelaysStreamsAndRefusesAsTold) {
  TCPEcho echo;
  ASSERT_FALSE(echo.Err());
  UDPEcho uecho;
  ASSERT_FALSE(uecho.Err());
  // A port nobody listens on.
  auto [gone, gerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(gerr);
  uint16_t closedPort = gone->Port();
  gone->Close();

  Options po;
  // One rule matches only the exact host and port; the other matches the host on any port, with 7,
  // a status outside the known table.
  po.Refuse = {{"203.0.113.9:25", 2}, {"blocked.test", 7}};
  po.Map = {{"echo.test", "127.0.0.1:" + std::to_string(echo.Port())}};
  start(po);

  // Half close crosses both ways: our FIN reaches the server, its FIN comes back.
  for (auto dest : {ep("127.0.0.1", echo.Port()), ep("echo.test", 7)}) {
    auto s = dial(mux::Kind::T, dest);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(bytes("hello through the phone")).second);
    ASSERT_FALSE(s->CloseWrite());
    EXPECT_EQ(readAll(*s), "hello through the phone");
    s->Close();
  }

  struct Refusal {
    mux::Endpoint dest;
    uint8_t status;
  };
  for (const auto& r : {Refusal{ep("127.0.0.1", closedPort), 3}, Refusal{ep("203.0.113.9", 25), 2},
                        Refusal{ep("blocked.test", 443), 7}}) {
    SCOPED_TRACE(r.dest.String());
    base::Error err;
    auto s = dial(mux::Kind::T, r.dest, &err);
    EXPECT_FALSE(s);
    // Statuses 1 to 3 arrive as an OpenError carrying that status.
    if (r.status <= 3) {
      auto oe = err.As<mux::OpenError>();
      ASSERT_TRUE(oe) << err.Text();
      EXPECT_EQ(oe->Status, r.status);
    } else {
      // A status outside the table is a malformed answer: the PC resets the stream.
      EXPECT_TRUE(err.Is(mux::ErrStreamReset())) << err.Text();
    }
  }

  // One datagram per DATA frame, both ways, including an empty one.
  auto u = dial(mux::Kind::U, ep("127.0.0.1", uecho.Port()));
  ASSERT_TRUE(u);
  u->SetReadDeadline(base::Now() + 10s);
  // The empty datagram checks that a zero-length DATA frame still counts as one packet each way.
  for (std::string d : {std::string("ping"), std::string(), std::string(1400, 'x')}) {
    ASSERT_FALSE(u->WritePacket(bytes(d)));
    auto [p, err] = u->ReadPacket();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::string(p.begin(), p.end()), d);
  }
  u->Close();

  auto [text, perr] = probe(4s);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_TRUE(text.starts_with("BV-PROBE ")) << text;
  EXPECT_NE((" " + text + " ").find(" cell=up "), std::string::npos) << text;
}

// start() runs twice in this test. The first link and phone are closed by hand, and TearDown
// closes the second pair.
TEST_F(Paired, ProbeOptions) {
  Options po;
  po.CellDown = true;
  start(po);
  auto [text, err] = probe(4s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE((" " + text + " ").find(" cell=down "), std::string::npos) << text;
  phone_->Close();
  link_->Close();

  Options quiet;
  quiet.NoProbe = true;
  start(quiet);
  // With NoProbe the phone never answers, so the probe ends on its 500 ms deadline with empty
  // text.
  auto [none, qerr] = probe(500ms);
  EXPECT_TRUE(qerr.Timeout()) << qerr.Text();
  EXPECT_EQ(none, "");
}

TEST_F(Paired, LargeTransferKeepsCredit) {
  TCPEcho echo;
  ASSERT_FALSE(echo.Err());
  start(Options{});
  auto s = dial(mux::Kind::T, ep("127.0.0.1", echo.Port()));
  ASSERT_TRUE(s);
  // Four windows' worth each way: the phone must wait for our credit, and we for its.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + i / 4093);
  // A concurrent writer is needed because both directions block on credit; a single thread that
  // wrote everything first would never read.
  base::Thread writer([&] {
    EXPECT_FALSE(s->Write(bytes(data)).second);
    s->CloseWrite();
  });
  std::string got = readAll(*s);
  writer.Join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  s->Close();
}

TEST_F(Paired, RedialsADroppedChannel) {
  start(Options{});
  auto [t1, u1] = link_->Sessions();
  // Only T is closed from the link's side. The phone must redial that channel alone, and U must
  // stay the same session.
  t1->Close();  // as the controller does after two failed probes
  ASSERT_TRUE(waitUp(t1));
  auto [t2, u2] = link_->Sessions();
  EXPECT_NE(t2, t1);
  EXPECT_EQ(u2, u1);
  auto [text, err] = probe(4s);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace brivola::phone
