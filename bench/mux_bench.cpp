// Mux throughput over loopback TCP between a session and an accepting session,
// next to a plain loopback TCP copy on the same machine, and the allocations
// per DATA frame on the send path.
//
//   bench_mux [MiB per case, default 512]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "mux/session.h"
#include "mux/stream.h"

// ---- allocation counting: every operator new in the process ----

namespace {
// gAllocs counts every allocation across all threads, while tAllocs counts only the current
// thread's, which lets writeAll charge allocations to the writing thread alone.
std::atomic<uint64_t> gAllocs{0};
thread_local uint64_t tAllocs = 0;
}  // namespace

// Counts each allocation and serves it from malloc. A zero-size request is raised to 1 byte so a
// successful malloc never returns null, since a null result would throw bad_alloc.
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  tAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// Counted like the throwing form, but returns null on failure instead of throwing.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  tAllocs++;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every new above allocates with malloc, so every delete must release with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace brivola;
using namespace std::chrono_literals;

constexpr size_t kChunk = 1 << 20;  // what the user hands to one Write

// Accept blocks until the dial below connects, so it runs on its own thread; the listener outlives
// it because get() returns before ln goes out of scope. NoDelay on both ends keeps small writes
// from waiting on Nagle. Any failure exits the process.
std::pair<std::shared_ptr<base::TCPConn>, std::shared_ptr<base::TCPConn>> tcpPair() {
  auto [ln, err] = base::ListenTCP("127.0.0.1:0");
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    std::exit(1);
  }
  auto accepted = std::async(std::launch::async, [l = ln.get()] { return l->Accept(); });
  auto [dialed, derr] = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(ln->Port()));
  auto [acc, aerr] = accepted.get();
  if (derr || aerr) {
    std::fprintf(stderr, "dial: %s %s\n", derr.Text().c_str(), aerr.Text().c_str());
    std::exit(1);
  }
  dialed->SetNoDelay(true);
  acc->SetNoDelay(true);
  return {dialed, acc};
}

double seconds(base::TimePoint since) { return std::chrono::duration<double>(base::Now() - since).count(); }

// Writes total bytes in kChunk pieces; returns the allocations on this thread.
uint64_t writeAll(base::Conn& c, uint64_t total, size_t chunk = kChunk) {
  // Static and read-only, so it is shared by all writers. It is built before before is read, so
  // its allocation never counts.
  static const std::vector<uint8_t> buf(kChunk, 0x5a);
  uint64_t before = tAllocs;
  for (uint64_t done = 0; done < total;) {
    // The last piece is shorter: 2.5 MiB in 1 MiB chunks goes as 1, 1 and 0.5 MiB.
    size_t k = static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
    auto [n, err] = c.Write(std::span<const uint8_t>(buf.data(), k));
    if (err) {
      std::fprintf(stderr, "write: %s\n", err.Text().c_str());
      std::exit(1);
    }
    done += n;
  }
  return tAllocs - before;
}

// Counts bytes until any error, EOF included, and also counts bytes returned together with that
// error.
uint64_t readAll(base::Conn& c) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto [n, err] = c.Read(buf);
    total += n;
    if (err) return total;
  }
}

// Returns MB/s with 1 MB = 10^6 bytes. CloseWrite gives the reader its EOF; a short copy is only
// reported, not failed.
double plainCopy(uint64_t total, size_t chunk) {
  auto [a, b] = tcpPair();
  auto t0 = base::Now();
  auto reader = std::async(std::launch::async, [&] { return readAll(*b); });
  writeAll(*a, total, chunk);
  a->CloseWrite();
  uint64_t got = reader.get();
  double s = seconds(t0);
  if (got != total) std::fprintf(stderr, "plain: short copy\n");
  a->Close();
  b->Close();
  return total / s / 1e6;
}

// The accepting side: port 1 sinks, port 2 sends `sourceBytes` and ends.
std::atomic<uint64_t> sourceBytes{0};

// Runs for each stream the phone side accepts and reads only the destination port. Port 2 first
// sends sourceBytes and half-closes; both ports then drain until the peer ends.
void serve(std::shared_ptr<mux::Stream> s) {
  if (s->Accept()) return;
  if (s->Dest().Port == 2) {
    writeAll(*s, sourceBytes.load());
    s->CloseWrite();
  }
  readAll(*s);
  s->Close();
}

// pc dials and phone accepts through serve; both use the T kind over one loopback TCP pair.
struct Sessions {
  std::shared_ptr<mux::Session> pc, phone;
  Sessions() {
    auto [a, b] = tcpPair();
    mux::Config phoneCfg;
    phoneCfg.Accept = serve;
    pc = mux::NewSession(a, mux::Kind::T, mux::Config{});
    phone = mux::NewSession(b, mux::Kind::T, phoneCfg);
  }
  ~Sessions() {
    pc->Close();
    phone->Close();
  }
};

std::shared_ptr<mux::Stream> dial(mux::Session& s, uint16_t port) {
  // Only the port matters here, because serve reads nothing else.
  auto [st, err] = s.Dial(base::Context::Background(), mux::IPEndpoint(base::IPAddr::V4(192, 0, 2, 1), port));
  if (err) {
    std::fprintf(stderr, "dial: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return st;
}

// Both allocation figures are per DATA frame; the send figure counts only the writing threads.
struct UpResult {
  double mbps;
  double sendAllocsPerFrame;
  double allAllocsPerFrame;
};

// streams streams upload total bytes between them; the last one measures.
UpResult upload(int streams, uint64_t total) {
  Sessions ss;
  std::vector<std::shared_ptr<mux::Stream>> st;
  for (int i = 0; i < streams; i++) st.push_back(dial(*ss.pc, 1));
  // Any remainder of total / streams is not sent.
  uint64_t per = total / streams;
  // Warm up: buffers reach their steady size before counting starts.
  for (auto& s : st) writeAll(*s, 4 * kChunk);
  // Baseline taken after the warm-up, so warm-up bytes are not waited for below.
  uint64_t before = ss.phone->Stats().BytesDown;
  uint64_t all0 = gAllocs.load();
  auto t0 = base::Now();
  std::vector<std::future<uint64_t>> ws;
  for (auto& s : st) ws.push_back(std::async(std::launch::async, [&s, per] { return writeAll(*s, per); }));
  uint64_t sendAllocs = 0;
  for (auto& w : ws) sendAllocs += w.get();
  uint64_t want = before + per * streams;
  while (ss.phone->Stats().BytesDown < want) std::this_thread::sleep_for(100us);
  double s = seconds(t0);
  uint64_t all = gAllocs.load() - all0;
  // An estimate that assumes every frame carries a full kMaxDataPiece.
  double frames = static_cast<double>(per * streams) / mux::kMaxDataPiece;
  for (auto& x : st) x->Close();
  return {per * streams / s / 1e6, sendAllocs / frames, all / frames};
}

double download(uint64_t total) {
  Sessions ss;
  // Set before the dial, because serve reads it when the stream is accepted.
  sourceBytes = total;
  // The timer starts before the dial, so stream setup is included.
  auto t0 = base::Now();
  auto s = dial(*ss.pc, 2);
  uint64_t got = readAll(*s);
  double sec = seconds(t0);
  if (got != total) std::fprintf(stderr, "download: short copy\n");
  s->Close();
  return total / sec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // For example, the default 512 gives 512 << 20 = 536870912 bytes per case.
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  uint64_t total = mib << 20;
  // Other work on the machine only ever slows a run down: keep the best of three.
  auto best = [](auto run) {
    auto r = run();
    for (int i = 0; i < 2; i++) {
      auto n = run();
      if (n > r) r = n;
    }
    return r;
  };
  double plain = best([&] { return plainCopy(total, kChunk); });
  // Each write is one full frame with its header, so plain TCP gets the same write size as mux.
  double plainSmall = best([&] { return plainCopy(total, mux::kMaxDataPiece + mux::kHeaderSize); });
  UpResult one = upload(1, total);
  // The first run supplies the allocation figures, and its throughput competes with three more
  // runs.
  one.mbps = std::max(one.mbps, best([&] { return upload(1, total).mbps; }));
  double down = best([&] { return download(total); });
  UpResult sixteen = upload(16, total);
  sixteen.mbps = std::max(sixteen.mbps, best([&] { return upload(16, total).mbps; }));

  std::printf("mux over loopback TCP, %llu MiB per case (best of three), DATA frames of %zu bytes\n\n",
              static_cast<unsigned long long>(mib), mux::kMaxDataPiece);
  std::printf("| case                          | MB/s    | of plain TCP |\n");
  std::printf("|-------------------------------|---------|--------------|\n");
  // Each percentage is relative to the plain copy with kChunk writes.
  std::printf("| plain loopback TCP copy       | %7.0f | %11.0f%% |\n", plain, 100.0);
  std::printf("| plain, writes of one frame    | %7.0f | %11.0f%% |\n", plainSmall, 100 * plainSmall / plain);
  std::printf("| mux, 1 stream, PC to phone    | %7.0f | %11.0f%% |\n", one.mbps, 100 * one.mbps / plain);
  std::printf("| mux, 1 stream, phone to PC    | %7.0f | %11.0f%% |\n", down, 100 * down / plain);
  std::printf("| mux, 16 streams, PC to phone  | %7.0f | %11.0f%% |\n", sixteen.mbps, 100 * sixteen.mbps / plain);
  std::printf("\n| allocations per DATA frame (steady state) | 1 stream | 16 streams |\n");
  std::printf("|-------------------------------------------|----------|------------|\n");
  std::printf("| send path (writing threads)               | %8.3f | %10.3f |\n", one.sendAllocsPerFrame, sixteen.sendAllocsPerFrame);
  std::printf("| whole process (receive side included)     | %8.3f | %10.3f |\n", one.allAllocsPerFrame, sixteen.allAllocsPerFrame);
  return 0;
}
