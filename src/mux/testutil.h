// Test helpers for the mux tests: a connected loopback TCP pair, a fake peer
// that reads and writes raw frame bytes, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "mux/frame.h"

namespace brivola::mux::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Two ends of one loopback TCP connection.
inline std::pair<std::shared_ptr<base::TCPConn>, std::shared_ptr<base::TCPConn>> tcpPair() {
  auto [ln, err] = base::ListenTCP("127.0.0.1:0");
  if (err) {
    ADD_FAILURE() << "listen: " << err.Text();
    return {};
  }
  std::shared_ptr<base::TCPConn> accepted;
  base::Thread t([&, l = ln.get()] {
    auto [c, aerr] = l->Accept();
    accepted = c;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto [dialed, derr] = base::DialTCP(ctx, "127.0.0.1:" + std::to_string(ln->Port()));
  cancel();
  if (derr) ln->Close();
  t.Join();
  ln->Close();
  if (derr || !accepted) {
    ADD_FAILURE() << "dial: " << derr.Text();
    return {};
  }
  dialed->SetNoDelay(true);
  accepted->SetNoDelay(true);
  return {dialed, accepted};
}

// A frame's bytes, built independently of appendFrame.
inline Bytes F(frameType t, uint32_t id, const Bytes& payload = {}) {
  Bytes b = {1, static_cast<uint8_t>(t), static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes pattern(size_t n, uint32_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return b;
}

// The far end of a session's transport, speaking raw bytes.
class FakePeer {
 public:
  explicit FakePeer(std::shared_ptr<base::TCPConn> c) : c_(std::move(c)) {}

  void send(const Bytes& b) {
    auto [n, err] = c_->Write(b);
    ASSERT_FALSE(err) << err.Text();
  }
  void send(frameType t, uint32_t id, const Bytes& payload = {}) { send(F(t, id, payload)); }

  // Reads one whole frame (header and payload) as raw bytes; empty on error or
  // when nothing arrives within the wait.
  Bytes next(base::Duration wait = 5s) {
    c_->SetReadDeadline(base::Now() + wait);
    Bytes h(8);
    if (auto err = base::ReadFull(*c_, h)) {
      lastErr = err;
      return {};
    }
    size_t len = (size_t{h[6]} << 8) | h[7];
    Bytes p(len);
    if (len > 0) {
      c_->SetReadDeadline(base::Now() + 5s);
      if (auto err = base::ReadFull(*c_, p)) {
        lastErr = err;
        return {};
      }
    }
    h.insert(h.end(), p.begin(), p.end());
    return h;
  }
  // True when no frame arrives within the wait.
  bool quiet(base::Duration wait = 200ms) {
    Bytes b = next(wait);
    if (!b.empty()) {
      ADD_FAILURE() << "unexpected frame of type " << int(b[1]) << " for stream " << int(b[5]);
      return false;
    }
    return lastErr.Timeout();
  }
  base::TCPConn& conn() { return *c_; }
  void close() { c_->Close(); }

  base::Error lastErr;

 private:
  std::shared_ptr<base::TCPConn> c_;
};

// Collects log lines.
class LogCapture {
 public:
  base::Logf logf() {
    return base::Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    for (auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond until it holds or the wait passes.
template <class Pred>
bool eventually(Pred cond, base::Duration wait = 5s) {
  auto end = base::Now() + wait;
  while (base::Now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace brivola::mux::testing
