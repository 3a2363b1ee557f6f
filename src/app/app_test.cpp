#include "app/app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sync.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "platform/fs.h"
#include "socks/socks.h"

namespace brivola::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // A steady-clock stamp plus a per-process counter keeps two folders made in the same tick apart;
  // the folder is not created, so code that saves must create it.
  TempDir() {
    static int n = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = (fs::temp_directory_path() / ("brivola-app-test-" + std::to_string(stamp) + "-" + std::to_string(n++)))
                .string();
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Keys come out in the order token, tcpPort, udpPort; an empty token or a zero port is left out,
// so an empty record encodes as "{}".
TEST(Settings, CompactJSONWithKeysInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(encodeSettings({"AAECAwQFBgcICQoLDA0ODw", 50123, 50124}),
            R"({"token":"AAECAwQFBgcICQoLDA0ODw","tcpPort":50123,"udpPort":50124})");
  EXPECT_EQ(encodeSettings({"", 50123, 0}), R"({"tcpPort":50123})");
  EXPECT_EQ(encodeSettings({}), "{}");
}

TEST(Settings, SavedWholeAndOwnerOnly) {
  TempDir dir;
  std::string sub = dir.file("Brivola");
  saveSettings(sub, {"tok", 1, 2});
  // The second record encodes shorter than the first, so writing in place without truncation would
  // leave the first file's tail behind and break the exact-text match below.
  saveSettings(sub, {"", 7, 0});  // shorter: the file is truncated, not patched
  auto [text, err] = platform::ReadWholeFile((fs::path(sub) / "settings.json").string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text, R"({"tcpPort":7})");
  settings s = loadSettings(sub);
  EXPECT_EQ(s.TCPPort, 7);
  EXPECT_EQ(s.UDPPort, 0);
  EXPECT_EQ(s.Token, "");
#ifndef _WIN32
  // Permission bits are checked only off Windows; the folder must be 0700 and the file 0600.
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((fs::path(sub) / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Settings, ReadingToleratesAnything) {
  struct Case {
    const char* content;  // nullptr: no file
    settings want;
  };
  // A wrong type or an out-of-range value drops only that field (token 12 empties the token,
  // udpPort 5001 survives beside it; 70000, -1 and 5000.5 give 0), while text that is not a whole
  // JSON object gives all-empty values.
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"token":"abc","tcpPort":5000)", {}},  // cut short
      {R"({"token":"abc","tcpPort":5000,"udpPort":5001})", {"abc", 5000, 5001}},
      {R"({"udpPort":5001,"token":"abc"})", {"abc", 0, 5001}},
      {R"({"token":12,"tcpPort":"5000","udpPort":5001})", {"", 0, 5001}},
      {R"({"token":"abc","tcpPort":70000,"udpPort":-1})", {"abc", 0, 0}},
      {R"({"token":"abc","tcpPort":5000.5,"extra":{"x":[1]}})", {"abc", 0, 0}},
  };
  // Each case gets its own folder; with a null content even the folder is never made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    TempDir dir;
    if (c.content) {
      fs::create_directories(dir.path());
      std::ofstream(dir.file("settings.json"), std::ios::binary) << c.content;
    }
    settings s = loadSettings(dir.path());
    EXPECT_EQ(s.Token, c.want.Token);
    EXPECT_EQ(s.TCPPort, c.want.TCPPort);
    EXPECT_EQ(s.UDPPort, c.want.UDPPort);
  }
}

TEST(AddrOf, OnlyTCPAddressesGiveAnIP) {
  struct Case {
    base::NetAddr addr;
    bool found;
    std::string want;
  };
  // IPv4-mapped IPv6 unwraps to IPv4, the zone of fe80::1%eth0 is dropped, and a non-tcp network
  // or an unparsable text gives found=false.
  const Case cases[] = {
      {{"tcp", "172.20.10.2:50123"}, true, "172.20.10.2"},
      {{"tcp", "[::ffff:172.20.10.2]:50123"}, true, "172.20.10.2"},
      {{"tcp", "[2001:db8::1]:443"}, true, "2001:db8::1"},
      {{"tcp", "[fe80::1%eth0]:443"}, true, "fe80::1"},
      {{"udp", "172.20.10.2:53"}, false, ""},
      {{"brivola-mux", "mux"}, false, ""},
      {{"tcp", "garbage"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.text);
    auto [ip, found] = addrOf(c.addr);
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(ip.String(), c.want);
      EXPECT_TRUE(ip.Zone().empty());
    }
  }
}


// --- The controller with a phone -------------------------------------------------------

// Collects log lines from every thread.
class LogRecorder {
 public:
  // The returned Logf captures this, so the recorder must outlive every App given it; in AppTest
  // app_ is declared after log_ and is therefore destroyed first.
  base::Logf Logf() {
    return base::Logf([this](const std::string& line) {
      std::lock_guard l(mu_);
      lines_.push_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // A line counts when it starts with prefix, so the tests match messages by their opening words.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits, bounded, until cond holds.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 5s) {
  auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Plays the phone's side of the T channel: presents the token, answers
// probes as told, and opens the real loopback connections it is asked for.
class FakePhone {
 public:
  // answerProbe decides for the n-th probe (from 1) whether it is answered.
  explicit FakePhone(std::function<bool(int)> answerProbe = [](int) { return true; })
      : answerProbe_(std::move(answerProbe)) {}
  ~FakePhone() { Leave(); }

  // The 5 s limit covers only the TCP dial; the 16 token bytes go out raw before the mux session
  // starts on the same connection.
  Error Dial(uint16_t port, const std::array<uint8_t, 16>& token) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto [conn, err] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
    cancel();
    if (err) return err;
    if (auto werr = conn->Write(token).second) return werr;
    mux::Config cfg;
    // The Accept callback holds the shared State rather than this, so streams served on other
    // threads keep valid state whatever happens to the FakePhone object.
    auto self = state_;
    cfg.Accept = [self](std::shared_ptr<mux::Stream> st) { serveStream(self, std::move(st)); };
    auto sess = mux::NewSession(conn, mux::Kind::T, cfg);
    std::lock_guard l(state_->mu);
    state_->sessions.push_back(sess);
    // Each dial sets the probe rule again from the constructor's callback.
    state_->answer = answerProbe_;
    return {};
  }
  // Closes every channel it has made.
  void Leave() {
    // The sessions are swapped out under mu and closed after it is released, so no session is
    // closed while mu is held.
    std::vector<std::shared_ptr<mux::Session>> s;
    {
      std::lock_guard l(state_->mu);
      s.swap(state_->sessions);
    }
    for (auto& x : s) x->Close();
  }
  int ProbesSeen() { return state_->probes.load(); }
  // Whether every channel it made has ended (the PC closes a replaced one).
  bool Ended() {
    std::lock_guard l(state_->mu);
    for (auto& x : state_->sessions) {
      if (!x->Done().IsSet()) return false;
    }
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<mux::Session>> sessions;
    std::vector<std::shared_ptr<mux::Stream>> unanswered;  // kept open, never answered
    std::function<bool(int)> answer;
    std::atomic<int> probes{0};
  };

  // Probes are numbered from 1 across all of this phone's sessions; an unanswered probe stream is
  // kept open, neither accepted nor rejected, so the controller's probe can only end by its own
  // time limit.
  static void serveStream(const std::shared_ptr<State>& st, std::shared_ptr<mux::Stream> s) {
    if (s->Dest() == mux::ProbeEndpoint()) {
      int n = ++st->probes;
      std::function<bool(int)> answer;
      {
        std::lock_guard l(st->mu);
        answer = st->answer;
      }
      if (!answer(n)) {
        std::lock_guard l(st->mu);
        st->unanswered.push_back(s);
        return;
      }
      // An answered probe is accepted, gets the "BV-PROBE ok" text and a half-close.
      s->Accept();
      const std::string text = "BV-PROBE ok";
      s->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      s->CloseWrite();
      return;
    }
    // Any other destination is dialled for real; a failed dial becomes a refusal, which the SOCKS
    // test sees as reply code 5.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto [c, err] = base::DialTCP(ctx, s->Dest().String());
    cancel();
    std::shared_ptr<base::TCPConn> conn = c;
    if (err) {
      s->Reject(mux::kStatusConnectionRefused);
      return;
    }
    s->Accept();
    // Two copies run at once, one on a new thread; a copy that ends cleanly only half-closes its
    // target so the other direction can still finish, and an error closes it fully.
    base::Go([s, conn] {
      auto [n, e] = base::Copy(*conn, *s);
      (void)n;
      e ? conn->Close() : conn->CloseWrite();
    });
    auto [n, e] = base::Copy(*s, *conn);
    (void)n;
    e ? s->Close() : s->CloseWrite();
  }

  std::function<bool(int)> answerProbe_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A loopback web server stand-in: answers every connection with body, then closes.
class Server {
 public:
  // Reads one byte of request and then answers; FetchViaSocks sends 'G' as that byte.
  explicit Server(std::string body) : body_(std::move(body)) {
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    ln_ = std::move(ln);
    thread_ = base::Thread([this] {
      for (;;) {
        auto [c, err] = ln_->Accept();
        if (err) return;
        std::array<uint8_t, 1> b{};
        c->Read(b);  // one byte of request, then the answer
        c->Write(std::span(reinterpret_cast<const uint8_t*>(body_.data()), body_.size()));
        c->Close();
      }
    });
  }
  ~Server() {
    ln_->Close();
    thread_.Join();
  }
  uint16_t Port() const { return ln_->Port(); }

 private:
  std::string body_;
  std::unique_ptr<base::TCPListener> ln_;
  base::Thread thread_;
};

// Fetches through a SOCKS5 proxy: the reply code, and the body on success.
std::pair<int, std::string> FetchViaSocks(const std::string& proxy, uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto [c, err] = base::DialTCP(ctx, proxy);
  cancel();
  if (err) return {-1, err.Text()};
  c->SetDeadline(base::Now() + 10s);
  std::vector<uint8_t> req = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                              static_cast<uint8_t>(port)};
  req.push_back('G');
  if (c->Write(req).second) return {-1, "write"};
  // Twelve bytes: the two-byte method reply, then a ten-byte CONNECT reply with an IPv4 bind
  // address; rep[3] is that reply's status (0 success, 1 general failure, 5 refused).
  std::array<uint8_t, 12> rep{};
  if (base::ReadFull(*c, rep)) return {-1, "no reply"};
  if (rep[3] != 0) return {rep[3], ""};
  std::string body;
  std::array<uint8_t, 4096> buf{};
  // Reads until any error, which ends the body when Server closes the connection.
  for (;;) {
    auto [n, e] = c->Read(buf);
    body.append(reinterpret_cast<const char*>(buf.data()), n);
    if (e) break;
  }
  return {0, body};
}

class AppTest : public ::testing::Test {
 protected:
  // The App gets these Services instead of DefaultServices; unset fields stay empty and Tick,
  // ProbeLimit and ActivateRetry keep their struct defaults, while AllowInbound answers no error
  // unless a test supplies one.
  std::shared_ptr<App> Make(Services svc = {}, std::string socks = "") {
    Config cfg;
    cfg.Version = "test";
    cfg.ConfigDir = dir_.path();
    cfg.SocksAddr = std::move(socks);
    cfg.Logf = log_.Logf();
    if (!svc.AllowInbound) svc.AllowInbound = [](const base::Logf&) { return Error(); };
    app_ = New(cfg, svc);
    return app_;
  }
  void TearDown() override {
    if (app_) app_->Disconnect();
    if (HasFailure()) {
      for (const auto& l : log_.Lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
  }
  // Dials the link's first port, the T port, with the link's own token; with no Connect in effect
  // there is no link.
  Error PhoneDials(FakePhone& phone) {
    auto lk = app_->Link();
    if (!lk) return base::NewError("no link");
    return phone.Dial(lk->Ports().first, lk->Token());
  }

  TempDir dir_;
  LogRecorder log_;
  std::shared_ptr<App> app_;
};

TEST_F(AppTest, ConnectTwiceAndDisconnectWhileIdle) {
  auto a = Make();
  a->Disconnect();  // idle: nothing happens
  EXPECT_EQ(a->Observe().status, kIdle);

  ASSERT_FALSE(a->Connect());
  auto first = a->Link();
  auto o = a->Observe();
  EXPECT_EQ(o.status, kWaiting);
  EXPECT_TRUE(o.proxyMode);
  ASSERT_FALSE(a->Connect());  // already up: nothing changes
  EXPECT_EQ(a->Link(), first);
  // A second listening line would mean the second Connect brought the link up again.
  EXPECT_EQ(log_.Count("listening: T="), 1);
  EXPECT_EQ(log_.Count("no system tunnel on this OS; proxy mode"), 1);

  a->Disconnect();
  o = a->Observe();
  EXPECT_EQ(o.status, kIdle);
  EXPECT_FALSE(o.wantUp);
  EXPECT_EQ(a->Link(), nullptr);
  a->Disconnect();
  EXPECT_EQ(a->Observe().status, kIdle);
}

TEST_F(AppTest, FailedConnectTearsDownAndKeepsTheError) {
  // Something already listens on the SOCKS address.
  auto [busy, err] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  // The occupied address makes the SOCKS listener fail after the link has already opened, so the
  // teardown of the link is exercised.
  auto a = Make({}, "127.0.0.1:" + std::to_string(busy->Port()));
  Error cerr = a->Connect();
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text().rfind("SOCKS proxy: ", 0), 0u) << cerr.Text();
  auto o = a->Observe();
  EXPECT_EQ(o.status, kIdle);
  EXPECT_EQ(o.lastErr, cerr.Text());
  EXPECT_EQ(a->Link(), nullptr);
  EXPECT_EQ(log_.Count("connect failed: SOCKS proxy: "), 1);
  // The link's ports were given back: a new listener can take the T port.
  settings s = loadSettings(dir_.path());
  // Listening on all addresses at the saved T port only succeeds if the failed Connect released
  // it.
  auto [again, lerr] = base::ListenTCP(":" + std::to_string(s.TCPPort));
  EXPECT_FALSE(lerr) << lerr.Text();

  a->Disconnect();  // idle: the error stays for the page
  EXPECT_EQ(a->Observe().lastErr, cerr.Text());
}

TEST_F(AppTest, SettingsKeepTokenAndPortsAcrossConnects) {
  fs::create_directories(dir_.path());
  // A malformed file must give a new token; 16 token bytes in unpadded base64url are 22
  // characters.
  std::ofstream(dir_.file("settings.json"), std::ios::binary) << "{\"token\":\"short\",";  // malformed
  auto a = Make();
  ASSERT_FALSE(a->Connect());
  auto lk = a->Link();
  auto [t1, u1] = lk->Ports();
  std::string token = base::Base64URLEncode(lk->Token());
  EXPECT_EQ(token.size(), 22u);
  settings s = loadSettings(dir_.path());
  EXPECT_EQ(s.Token, token);
  EXPECT_EQ(s.TCPPort, t1);
  EXPECT_EQ(s.UDPPort, u1);
  a->Disconnect();

  ASSERT_FALSE(a->Connect());
  lk = a->Link();
  EXPECT_EQ(base::Base64URLEncode(lk->Token()), token);
  EXPECT_EQ(lk->Ports(), std::make_pair(t1, u1));
}

TEST_F(AppTest, ChannelChangesAreActedOnAtOnce) {
  Services svc;
  // With an hour-long tick no periodic pass happens within the test, so only the link's wake-up
  // can move the status.
  svc.Tick = 1h;  // only the link's wake-up can move the status
  auto a = Make(svc);
  ASSERT_FALSE(a->Connect());
  FakePhone phone;
  ASSERT_FALSE(PhoneDials(phone));
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kConnected; }, 3s));
  EXPECT_EQ(log_.Count("connected: phone at 127.0.0.1:"), 1);
  EXPECT_TRUE(a->Observe().everUp);

  phone.Leave();
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kWaiting; }, 3s));
  auto o = a->Observe();
  EXPECT_TRUE(o.everUp);
  EXPECT_EQ(o.hint, kHintDisconnected);
  EXPECT_EQ(log_.Count("phone disconnected; back on this computer's own network"), 1);

  // Back again: the hint goes.
  FakePhone again;
  ASSERT_FALSE(PhoneDials(again));
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kConnected; }, 3s));
  EXPECT_EQ(a->Observe().hint, "");
}

// The probe comment implies one probe every fifth tick; a 150 ms limit ends each failed probe
// before the next one starts.
Services FastProbes() {
  Services svc;
  svc.Tick = 40ms;  // probes every 200 ms
  svc.ProbeLimit = 150ms;
  return svc;
}

TEST_F(AppTest, TwoFailedProbesCloseTheChannel) {
  auto a = Make(FastProbes());
  ASSERT_FALSE(a->Connect());
  FakePhone phone([](int) { return false; });
  ASSERT_FALSE(PhoneDials(phone));
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kConnected; }));
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kWaiting; }));
  auto o = a->Observe();
  EXPECT_EQ(o.hint, kHintNotResponding);  // not replaced by the disconnect hint
  EXPECT_EQ(log_.Count("liveness probe failed (1): "), 1);
  EXPECT_EQ(log_.Count("liveness probe failed (2): "), 1);
  EXPECT_EQ(log_.Count("phone disconnected; back on this computer's own network"), 1);
  // Exactly two probes: the channel closes after the second failure, before any third probe is
  // sent.
  EXPECT_EQ(phone.ProbesSeen(), 2);
}

TEST_F(AppTest, ProbeSuccessResetsTheCount) {
  auto a = Make(FastProbes());
  ASSERT_FALSE(a->Connect());
  // Every other probe goes unanswered: never two failures in a row.
  FakePhone phone([](int n) { return n % 2 == 0; });
  ASSERT_FALSE(PhoneDials(phone));
  ASSERT_TRUE(Eventually([&] { return phone.ProbesSeen() >= 5; }));
  ASSERT_TRUE(Eventually([&] { return log_.Count("liveness probe failed (1): ") >= 3; }));
  EXPECT_EQ(log_.Count("liveness probe failed (2): "), 0);
  EXPECT_EQ(a->Observe().status, kConnected);
}

TEST_F(AppTest, SocksThroughThePhoneAndByteTotals) {
  Server web("hello through the phone");
  auto [probeLn, perr] = base::ListenTCP("127.0.0.1:0");  // a free port for the proxy
  ASSERT_FALSE(perr);
  std::string proxy = "127.0.0.1:" + std::to_string(probeLn->Port());
  probeLn->Close();

  Services svc;
  svc.Tick = 1h;
  auto a = Make(svc, proxy);
  ASSERT_FALSE(a->Connect());
  EXPECT_EQ(FetchViaSocks(proxy, web.Port()).first, 1) << "no phone: general failure";

  FakePhone phone;
  ASSERT_FALSE(PhoneDials(phone));
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kConnected; }));
  auto [code, body] = FetchViaSocks(proxy, web.Port());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(body, "hello through the phone");
  // The sender counts a frame once its write has returned, which may be after the answer came.
  EXPECT_TRUE(Eventually([&] { return a->Observe().bytesUp >= 1; }));
  auto before = a->Observe();
  EXPECT_GE(before.bytesDown, body.size());

  // The phone dials in again: the old session's bytes stay in the totals.
  FakePhone again;
  // The second phone replaces the first one's session; the controller is expected to close the
  // replaced session, which Ended checks.
  ASSERT_FALSE(PhoneDials(again));
  ASSERT_TRUE(Eventually([&] { return phone.Ended(); })) << "the replaced channel was not closed";
  // Until the loop has taken the new session, dials fail on the old one.
  ASSERT_TRUE(Eventually([&] { return FetchViaSocks(proxy, web.Port()).second == "hello through the phone"; }));
  auto after = a->Observe();
  EXPECT_GE(after.bytesDown, before.bytesDown + body.size());

  // Refused by the phone: code 5.
  auto [closedLn, cerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(cerr);
  uint16_t closedPort = closedLn->Port();
  closedLn->Close();
  EXPECT_EQ(FetchViaSocks(proxy, closedPort).first, 5);

  a->Disconnect();
  auto off = a->Observe();
  // Two reads after Disconnect must agree: the totals are frozen and stay visible rather than drop
  // to zero.
  EXPECT_EQ(off.bytesDown, a->Observe().bytesDown);
  EXPECT_GE(off.bytesDown, after.bytesDown);  // still shown after Disconnect
  ASSERT_FALSE(a->Connect());
  // Only the next Connect resets the totals.
  EXPECT_EQ(a->Observe().bytesDown, 0u);  // reset by the next Connect
}

// A system tunnel that records what the controller asks of it.
struct FakeTunnel : platform::Tunnel {
  std::mutex mu;
  // Decremented on each failed attempt; every call is timed in attempts, but only successful calls
  // are kept in activations.
  int activateFailures = 0;  // fail this many activations first
  std::vector<std::vector<platform::LinkPath>> activations;
  std::vector<base::TimePoint> attempts;
  int deactivations = 0;
  std::atomic<int> closes{0};

  Error Activate(const std::vector<platform::LinkPath>& paths) override {
    std::lock_guard l(mu);
    attempts.push_back(base::Now());
    if (activateFailures > 0) {
      activateFailures--;
      return base::NewError("The routes could not be set.");
    }
    activations.push_back(paths);
    return {};
  }
  Error Close() override {
    closes++;
    return {};
  }
  Error Deactivate() override {
    std::lock_guard l(mu);
    deactivations++;
    return {};
  }
  std::pair<size_t, Error> ReadPacket(std::span<uint8_t>) override { return {0, base::ErrClosed()}; }
  Error WritePacket(std::span<const uint8_t>) override { return {}; }
};

struct FakeEngine : Engine {
  std::shared_ptr<FakeTunnel> tun;
  std::atomic<int> closes{0};
  // Closes the tunnel as well, as the real engine closes its device; the test then counts tunnel
  // closes to see that the controller does not close the tunnel a second time.
  void Close() override {
    closes++;
    tun->Close();
  }
};

TEST_F(AppTest, TunnelActivationRetriesAfterAPause) {
  auto tun = std::make_shared<FakeTunnel>();
  tun->activateFailures = 1;
  auto eng = std::make_shared<FakeEngine>();
  eng->tun = tun;
  Services svc;
  svc.Tick = 50ms;
  svc.ActivateRetry = 400ms;
  svc.OpenTunnel = [tun](const base::Logf&) { return std::pair<std::shared_ptr<platform::Tunnel>, Error>{tun, {}}; };
  svc.StartEngine = [eng](std::shared_ptr<platform::Tunnel> t, std::shared_ptr<tunnel::Dialer>, const base::Logf&) {
    EXPECT_EQ(t.get(), eng->tun.get());
    return std::pair<std::shared_ptr<Engine>, Error>{eng, {}};
  };
  auto a = Make(svc);
  ASSERT_FALSE(a->Connect());
  EXPECT_EQ(log_.Count("tunnel adapter ready"), 1);
  EXPECT_FALSE(a->Observe().proxyMode);

  FakePhone phone;
  ASSERT_FALSE(PhoneDials(phone));
  ASSERT_TRUE(Eventually([&] { return log_.Count("activate failed: The routes could not be set.") == 1; }));
  EXPECT_EQ(a->Observe().lastErr, "The routes could not be set.");
  EXPECT_EQ(a->Observe().status, kWaiting);
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kConnected; }));
  EXPECT_EQ(a->Observe().lastErr, "");
  {
    std::lock_guard l(tun->mu);
    ASSERT_EQ(tun->attempts.size(), 2u);
    // The second attempt must come no sooner than ActivateRetry after the first failed one, even
    // with a 50 ms tick.
    EXPECT_GE(tun->attempts[1] - tun->attempts[0], 400ms);
    ASSERT_EQ(tun->activations.size(), 1u);
    auto loop = *base::IPAddr::Parse("127.0.0.1");
    EXPECT_EQ(tun->activations[0], (std::vector<platform::LinkPath>{{loop, loop}}));
  }

  phone.Leave();
  ASSERT_TRUE(Eventually([&] { return a->Observe().status == kWaiting; }));
  {
    std::lock_guard l(tun->mu);
    // The phone leaving deactivates the routes once, and Disconnect then closes the engine once.
    EXPECT_EQ(tun->deactivations, 1);
  }
  a->Disconnect();
  EXPECT_EQ(eng->closes.load(), 1);
  EXPECT_EQ(tun->closes.load(), 1);  // through the engine only
}

TEST_F(AppTest, AdapterFailureFailsConnect) {
  Services svc;
  svc.OpenTunnel = [](const base::Logf&) {
    return std::pair<std::shared_ptr<platform::Tunnel>, Error>{nullptr, base::NewError("Wintun could not be loaded.")};
  };
  auto a = Make(svc);
  Error err = a->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Wintun could not be loaded.");
  EXPECT_EQ(a->Observe().status, kIdle);
  EXPECT_EQ(a->Link(), nullptr);
  EXPECT_EQ(log_.Count("connect failed: Wintun could not be loaded."), 1);

  // The engine failing closes the tunnel it was given.
  auto tun = std::make_shared<FakeTunnel>();
  svc.OpenTunnel = [tun](const base::Logf&) { return std::pair<std::shared_ptr<platform::Tunnel>, Error>{tun, {}}; };
  svc.StartEngine = [](std::shared_ptr<platform::Tunnel>, std::shared_ptr<tunnel::Dialer>, const base::Logf&) {
    return std::pair<std::shared_ptr<Engine>, Error>{nullptr, base::NewError("engine: no stack")};
  };
  auto b = Make(svc);
  // A failing StartEngine must still close the tunnel that OpenTunnel handed out, exactly once.
  EXPECT_EQ(b->Connect().Text(), "engine: no stack");
  EXPECT_EQ(tun->closes.load(), 1);
}

TEST_F(AppTest, FirewallErrorIsKeptAndConnectGoesOn) {
  Services svc;
  svc.AllowInbound = [](const base::Logf&) { return base::NewError("netsh: exit status 1: denied"); };
  auto a = Make(svc);
  // A firewall error does not fail Connect; it is kept apart from lastErr for the page.
  ASSERT_FALSE(a->Connect());
  EXPECT_EQ(a->Observe().firewallErr, "netsh: exit status 1: denied");
  EXPECT_EQ(a->Observe().status, kWaiting);
}

TEST_F(AppTest, DialWithoutPhone) {
  auto a = Make();
  ASSERT_FALSE(a->Connect());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  // With no phone connected both dials fail at once with the kNotConnected text and no stream,
  // whatever the context allows.
  auto [s, err] = a->DialTCP(ctx, mux::IPEndpoint(base::IPAddr::V4(1, 2, 3, 4), 80));
  cancel();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "the iPhone is not connected");
  auto [u, uerr] = a->DialUDP(base::Context::Background(), mux::IPEndpoint(base::IPAddr::V4(1, 2, 3, 4), 53));
  EXPECT_EQ(uerr.Text(), "the iPhone is not connected");
}

}  // namespace
}  // namespace brivola::app
