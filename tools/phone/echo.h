// Loopback echo servers for tests and benchmarks of the phone simulator: a
// TCP server that sends every byte back and half-closes after the client's
// end, and a UDP server that returns every datagram to its sender.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/net.h"
#include "base/sync.h"

namespace brivola::phone {

// Each accepted connection gets its own worker thread; conns_ keeps them so the destructor can
// close them and unblock workers stuck in Read.
class TCPEcho {
 public:
  TCPEcho() {
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    err_ = err;
    if (err) return;
    ln_ = std::move(ln);
    accept_ = base::Thread([this] {
      while (true) {
        auto accepted = ln_->Accept();
        if (accepted.second) return;
        std::shared_ptr<base::TCPConn> c = accepted.first;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] {
          std::vector<uint8_t> buf(64 * 1024);
          while (true) {
            auto [n, err] = c->Read(buf);
            // Bytes that arrive together with an error are echoed first; a failed write ends the
            // worker.
            if (n > 0 && c->Write(std::span(buf.data(), n)).second) break;
            if (err) {
              // Only the client's EOF becomes a half close; any other error just ends the worker.
              if (err.Is(base::ErrEOF())) c->CloseWrite();
              break;
            }
          }
        });
      }
    });
  }
  // Closing the listener makes Accept fail so the accept thread exits; only after joining it is
  // conns_ final, and closing those connections makes every worker's Read return so the joins
  // finish.
  ~TCPEcho() {
    if (ln_) ln_->Close();
    if (accept_.Joinable()) accept_.Join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& w : workers_) w.Join();
  }
  const base::Error& Err() const { return err_; }
  uint16_t Port() const { return ln_ ? ln_->Port() : 0; }

 private:
  base::Error err_;
  std::unique_ptr<base::TCPListener> ln_;
  base::Thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::TCPConn>> conns_;
  std::vector<base::Thread> workers_;
};

class UDPEcho {
 public:
  UDPEcho() {
    auto [u, err] = base::ListenUDP("127.0.0.1:0");
    err_ = err;
    if (err) return;
    u_ = std::move(u);
    worker_ = base::Thread([this] {
      std::vector<uint8_t> buf(65535);
      while (true) {
        auto [n, from, err] = u_->ReadFrom(buf);
        if (err) {
          // Errors other than ErrClosed, such as an ICMP error surfacing, are skipped so one bad
          // send does not stop the server.
          if (err.Is(base::ErrClosed())) return;
          continue;
        }
        u_->WriteTo(std::span(buf.data(), n), from);
      }
    });
  }
  // Closing the socket makes the blocked ReadFrom return ErrClosed, which is what lets the join
  // finish.
  ~UDPEcho() {
    if (u_) u_->Close();
    if (worker_.Joinable()) worker_.Join();
  }
  const base::Error& Err() const { return err_; }
  uint16_t Port() const { return u_ ? u_->LocalAddrPort().port : 0; }

 private:
  base::Error err_;
  std::unique_ptr<base::UDPConn> u_;
  base::Thread worker_;
};

}  // namespace brivola::phone
