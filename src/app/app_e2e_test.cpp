// End to end with the real programs: brivola-connect serving SOCKS5 in proxy
// mode, brivola-phone dialled in over loopback, and curl fetching from a
// loopback web server through both. Linux only.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "platform/shell.h"
#include "tools/phone/process.h"

namespace brivola::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback HTTP/1.0 server: GET /bytes/<n> answers n bytes of a fixed
// pseudo-random sequence, anything else a short page.
class WebServer {
 public:
  WebServer() {
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    ln_ = std::move(ln);
    accept_ = base::Thread([this] {
      for (;;) {
        auto [c, err] = ln_->Accept();
        if (err) return;
        std::lock_guard l(mu_);
        workers_.emplace_back([c] { serve(*c); });
      }
    });
  }
  ~WebServer() {
    ln_->Close();
    accept_.Join();
    std::lock_guard l(mu_);
    for (auto& w : workers_) w.Join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ln_->Port()) + path; }

  static std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> b(n);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<uint8_t>(x);
    }
    return b;
  }
  // Large bodies are made once, so a timed download measures the transfer alone.
  static std::vector<uint8_t> Cached(size_t n) {
    static std::mutex mu;
    static std::vector<uint8_t> big;
    if (n < (1u << 24)) return Bytes(n);
    std::lock_guard l(mu);
    if (big.size() != n) big = Bytes(n);
    return big;
  }
  static constexpr const char* kPage = "<p>Hello from the web server.</p>\n";

 private:
  static void serve(base::TCPConn& c) {
    c.SetDeadline(base::Now() + 60s);
    std::string req;
    std::array<uint8_t, 2048> buf{};
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      auto [n, err] = c.Read(buf);
      req.append(reinterpret_cast<const char*>(buf.data()), n);
      if (err) return;
    }
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::vector<uint8_t> body;
    if (path.rfind("/bytes/", 0) == 0) {
      body = Cached(std::stoull(path.substr(7)));
    } else {
      body.assign(kPage, kPage + std::strlen(kPage));
    }
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    c.SetDeadline(base::kNoDeadline);
    if (c.Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())).second) return;
    c.Write(body);
    c.CloseWrite();
    std::array<uint8_t, 1> rest{};
    c.SetReadDeadline(base::Now() + 5s);
    c.Read(rest);  // until the client closes, so no reset cuts the body short
    c.Close();
  }

  std::unique_ptr<base::TCPListener> ln_;
  base::Thread accept_;
  std::mutex mu_;
  std::vector<base::Thread> workers_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

uint16_t FreePort() {
  auto [ln, err] = base::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err);
  return ln->Port();
}

bool Eventually(const std::function<bool()>& cond, base::Duration limit) {
  auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brivola-e2e-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    socks_ = "127.0.0.1:" + std::to_string(FreePort());
    ASSERT_TRUE(connect_.Start(BRIVOLA_CONNECT_EXE, {"-no-window", "-connect", "-socks", socks_},
                               (dir_ / "connect.out").string()));
    fs::path settings = dir_ / "config" / "Brivola" / "settings.json";
    ASSERT_TRUE(Eventually([&] { return fs::exists(settings) && fs::file_size(settings) > 0; }, 10s))
        << connect_.Output();
    // The pairing text as the page would show it, with the loopback address.
    std::string s = ReadFile(settings);
    auto field = [&s](const std::string& key) {
      auto at = s.find("\"" + key + "\":");
      if (at == std::string::npos) return std::string();
      at += key.size() + 3;
      if (s[at] == '"') return s.substr(at + 1, s.find('"', at + 1) - at - 1);
      return s.substr(at, s.find_first_of(",}", at) - at);
    };
    std::string pairing = "brivola-hotspot:1;t=" + field("tcpPort") + ";u=" + field("udpPort") +
                          ";k=" + field("token") + ";a=127.0.0.1";
    {
      std::ofstream f(dir_ / "pairing.txt");
      f << pairing << "\n";
    }
    std::vector<std::string> phoneArgs = PhoneArgs();
    phoneArgs.push_back((dir_ / "pairing.txt").string());
    ASSERT_TRUE(phone_.Start(BRIVOLA_PHONE_EXE, phoneArgs, (dir_ / "phone.out").string()));
    ASSERT_TRUE(Eventually([&] { return Log().find("connected: phone at 127.0.0.1:") != std::string::npos; }, 10s))
        << Log() << phone_.Output();
  }
  void TearDown() override {
    phone_.Stop();
    int status = connect_.Stop();
    EXPECT_EQ(status, 0) << "brivola-connect did not end cleanly on SIGTERM";
    std::string log = Log();
    EXPECT_NE(log.find("exit"), std::string::npos) << log;
    // The pairing token never reaches a log line.
    std::string token = ReadFile(dir_ / "pairing.txt");
    token = token.substr(token.find(";k=") + 3, 22);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(phone_.Output().find(token), std::string::npos);
    if (HasFailure()) std::fprintf(stderr, "--- connect.log\n%s--- phone\n%s", log.c_str(), phone_.Output().c_str());
    fs::remove_all(dir_);
  }
  std::string Log() { return ReadFile(dir_ / "state" / "Brivola" / "connect.log"); }
  virtual std::vector<std::string> PhoneArgs() { return {}; }

  // curl through the proxy (or directly); the error of the run, or none.
  base::Error Curl(const std::vector<std::string>& args, bool viaSocks = true) {
    std::vector<std::string> all = {"-fsS", "--max-time", "120"};
    if (viaSocks) {
      all.push_back("--socks5-hostname");
      all.push_back(socks_);
    }
    all.insert(all.end(), args.begin(), args.end());
    return platform::run("curl", all);
  }

  fs::path dir_;
  std::string socks_;
  phone::PhoneProcess connect_;
  phone::PhoneProcess phone_;
  WebServer web_;
};

TEST_F(EndToEnd, PageThroughThePhone) {
  fs::path out = dir_ / "page.html";
  base::Error err = Curl({"-o", out.string(), web_.URL("/")});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(out), WebServer::kPage);
}

// 100 MB through the phone, checked by hash, beside the same download made
// directly on loopback; the two rates are printed, not judged.
TEST_F(EndToEnd, HundredMegabytesByHash) {
  const size_t size = 100 * 1000 * 1000;
  {
    auto want = WebServer::Bytes(size);
    std::ofstream(dir_ / "want.bin", std::ios::binary).write(reinterpret_cast<const char*>(want.data()), size);
  }
  auto timed = [&](bool viaSocks, const fs::path& out) {
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = Curl({"-o", out.string(), web_.URL("/bytes/" + std::to_string(size))}, viaSocks);
    EXPECT_FALSE(err) << err.Text();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  (void)WebServer::Cached(size);
  double direct = timed(false, dir_ / "direct.bin");
  double phone = timed(true, dir_ / "phone.bin");
  // sha256sum prints "<hash>  <file>": the hashes must match.
  auto hash = [&](const fs::path& p) {
    fs::path h = dir_ / (p.filename().string() + ".sha");
    platform::run("sh", {"-c", "sha256sum < \"$1\" > \"$2\"", "sh", p.string(), h.string()});
    return ReadFile(h);
  };
  std::string want = hash(dir_ / "want.bin");
  ASSERT_EQ(want.size(), 68u) << want;
  EXPECT_EQ(hash(dir_ / "phone.bin"), want);
  EXPECT_EQ(hash(dir_ / "direct.bin"), want);
  // The same again into /dev/null: the transfer without the disk.
  double directNull = timed(false, "/dev/null");
  double phoneNull = timed(true, "/dev/null");
  std::printf("\n  100 MB download (curl)     to a file        to /dev/null\n");
  std::printf("                             s      MB/s      s      MB/s\n");
  std::printf("  direct loopback         %6.3f  %6.0f  %6.3f  %6.0f\n", direct, size / 1e6 / direct, directNull,
              size / 1e6 / directNull);
  std::printf("  SOCKS through the phone %6.3f  %6.0f  %6.3f  %6.0f\n\n", phone, size / 1e6 / phone, phoneNull,
              size / 1e6 / phoneNull);
}

TEST_F(EndToEnd, FiftyParallelTransfers) {
  const int n = 50;
  const size_t size = 1 << 20;
  std::vector<std::string> args = {"--parallel", "--parallel-max", "50", "--parallel-immediate"};
  for (int i = 0; i < n; i++) {
    args.push_back("-o");
    args.push_back((dir_ / ("p" + std::to_string(i))).string());
    args.push_back(web_.URL("/bytes/" + std::to_string(size + i)));
  }
  base::Error err = Curl(args);
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < n; i++) {
    auto want = WebServer::Bytes(size + i);
    EXPECT_EQ(ReadFile(dir_ / ("p" + std::to_string(i))), std::string(want.begin(), want.end())) << "transfer " << i;
  }
}

// A phone that stops answering probes: with the program's own times (a probe
// every 5 s, 4 s each) the second failure closes the T channel about 14 s
// after the program connected; the phone then dials in again.
class SilentPhone : public EndToEnd {
 protected:
  std::vector<std::string> PhoneArgs() override { return {"-no-probe"}; }
};

// Seconds since midnight of a log line "YYYY/MM/DD HH:MM:SS.micro text" that
// contains text, or -1.
double LineTime(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return -1;
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(log.c_str() + start + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

TEST_F(SilentPhone, TwoFailedProbesDropTheChannel) {
  ASSERT_TRUE(Eventually([&] { return Log().find("liveness probe failed (2): ") != std::string::npos; }, 20s)) << Log();
  ASSERT_TRUE(Eventually([&] { return Log().find("phone disconnected;") != std::string::npos; }, 5s)) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("liveness probe failed (1): context deadline exceeded"), std::string::npos) << log;
  double connected = LineTime(log, "connected: phone at");
  double dropped = LineTime(log, "phone disconnected;");
  ASSERT_GT(connected, 0);
  ASSERT_GT(dropped, 0);
  std::printf("  silent phone dropped %.1f s after it connected\n", dropped - connected);
  EXPECT_LE(dropped - connected, 15.0);
  EXPECT_GE(dropped - connected, 8.0);
  // The phone dials in again by itself.
  EXPECT_TRUE(Eventually([&] {
    std::string l = Log();
    return l.find("connected: phone at", l.find("phone disconnected;")) != std::string::npos;
  }, 10s)) << Log();
}

}  // namespace
}  // namespace brivola::app
