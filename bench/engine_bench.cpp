// Capture engine throughput, CPU and memory, side by side with plain loopback.
// Runs as root in a network namespace of its own: a kernel TCP application
// sends through a TUN device and the engine to a loopback sink (the dialer
// stands in for the phone), for one flow and for 16 flows; then the same
// transfer straight over loopback. Prints one table.
//
//   engine_bench [MiB per run, default 1024] [idle flows, default 1000]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "tunnel/engine.h"
#include "tunnel/netns_linux_test.h"
#include "tunnel/tun_linux.h"

using namespace brivola;
using namespace std::chrono_literals;

namespace {

class loopDialer : public tunnel::Dialer {
 public:
  std::pair<std::shared_ptr<tunnel::TCPStream>, base::Error> DialTCP(const base::Context& ctx,
                                                                     const mux::Endpoint& d) override {
    auto [c, err] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(d.Port));
    return {c, err};
  }
  std::pair<std::shared_ptr<tunnel::UDPStream>, base::Error> DialUDP(const base::Context&,
                                                                     const mux::Endpoint&) override {
    return {nullptr, base::NewError("no UDP in this benchmark")};
  }
};

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct result {
  double mbps = 0, cpuPerGB = 0;
  bool ok = false;
};

// Sends total bytes over flows connections to host:port, the sink discarding them.
result transfer(const std::string& host, uint16_t port, uint64_t total, int flows) {
  std::atomic<bool> ok{true};
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < flows; i++) {
    ts.emplace_back([&, i] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      auto [c, err] = base::DialTCP(ctx, host + ":" + std::to_string(port));
      cancel();
      if (err) {
        std::fprintf(stderr, "dial %s: %s\n", host.c_str(), err.Text().c_str());
        ok = false;
        return;
      }
      std::vector<uint8_t> buf(256 * 1024, uint8_t(i));
      uint64_t mine = total / uint64_t(flows);
      c->SetDeadline(base::Now() + 300s);
      for (uint64_t sent = 0; sent < mine;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), mine - sent));
        if (c->Write(std::span<const uint8_t>(buf.data(), n)).second) {
          ok = false;
          return;
        }
        sent += n;
      }
      c->CloseWrite();
      std::vector<uint8_t> b(16);
      c->Read(b);  // the sink's close: everything arrived
      c->Close();
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result r;
  r.ok = ok;
  r.mbps = double(total) * 8 / secs / 1e6;
  r.cpuPerGB = (cpuSeconds() - cpu0) / (double(total) / 1e9);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int idleFlows = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string why;
  auto ns = tunnel::testing::Netns::Enter(why);
  if (!ns) {
    std::printf("engine_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  auto [tun, err] = tunnel::TunDevice::Open("brvb0");
  if (err) {
    std::fprintf(stderr, "engine_bench: %s\n", err.Text().c_str());
    return 1;
  }
  for (const char* cmd : {"ip addr add 10.255.0.1/30 dev brvb0", "ip link set brvb0 up",
                          "ip route add 0.0.0.0/1 dev brvb0", "ip route add 128.0.0.0/1 dev brvb0"}) {
    if (!ns->Run(cmd)) {
      std::fprintf(stderr, "engine_bench: %s failed\n", cmd);
      return 1;
    }
  }
  tunnel::Options o;
  auto started = tunnel::Start(std::shared_ptr<tunnel::Device>(std::move(tun)), std::make_shared<loopDialer>(), o);
  if (started.second) {
    std::fprintf(stderr, "engine_bench: %s\n", started.second.Text().c_str());
    return 1;
  }
  auto engine = started.first;

  // The sink: reads everything, then closes.
  auto listened = base::ListenTCP("127.0.0.1:0");
  if (listened.second) return 1;
  auto& l = listened.first;
  std::thread sink([&] {
    for (;;) {
      auto accepted = l->Accept();
      if (accepted.second) return;
      auto c = accepted.first;
      base::Go([c] {
        std::vector<uint8_t> b(64 * 1024);
        while (!c->Read(b).second) {
        }
        c->Close();
      });
    }
  });
  uint16_t port = l->Port();
  uint64_t total = mib << 20;

  std::printf("\ncapture engine benchmark: %llu MiB per run, 2 cores\n\n", (unsigned long long)mib);
  std::printf("| path | flows | throughput (Mbit/s) | CPU s per GB (all sides) |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (int flows : {1, 16}) {
    result e = transfer("203.0.113.9", port, total, flows);
    result d = transfer("127.0.0.1", port, total, flows);
    std::printf("| engine (TUN + lwIP) | %d | %.0f%s | %.2f |\n", flows, e.mbps, e.ok ? "" : " (FAILED)", e.cpuPerGB);
    std::printf("| loopback (limit) | %d | %.0f%s | %.2f |\n", flows, d.mbps, d.ok ? "" : " (FAILED)", d.cpuPerGB);
    std::fflush(stdout);
  }

  // Memory per open idle flow: resident memory added by n idle flows through
  // the engine, less what the same n flows straight over loopback add (the
  // application's and the sink's own share, which are in this process too).
  auto idleCost = [&](const std::string& prefix, bool spread) {
    std::this_thread::sleep_for(300ms);
    long before = rssKiB();
    std::vector<std::shared_ptr<base::TCPConn>> idle;
    for (int i = 0; i < idleFlows; i++) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      std::string host = spread ? prefix + std::to_string(10 + i % 200) : prefix;
      auto [c, derr] = base::DialTCP(ctx, host + ":" + std::to_string(port));
      cancel();
      if (derr) break;
      idle.push_back(c);
    }
    for (int i = 0; i < 300 && engine->Stats().TCPFlows < int64_t(idle.size()) && spread; i++) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    long added = rssKiB() - before;
    size_t n = idle.size();
    for (auto& c : idle) c->Close();
    idle.clear();
    for (int i = 0; i < 500 && engine->Stats().TCPFlows > 0; i++) std::this_thread::sleep_for(10ms);
    return std::make_pair(n, added);
  };
  auto [ln, ladded] = idleCost("127.0.0.1", false);
  auto [en, eadded] = idleCost("203.0.113.", true);
  std::printf("\n| open idle flows | resident memory added, engine | same over loopback | engine's share per flow |\n");
  std::printf("|---:|---:|---:|---:|\n");
  std::printf("| %zu | %ld KiB | %ld KiB | %.1f KiB |\n", en, eadded, ladded,
              en == 0 || en != ln ? 0.0 : double(eadded - ladded) / double(en));

  engine->Close();
  l->Close();
  sink.join();
  return 0;
}
