// A Linux TUN device (/dev/net/tun, no packet information header) as the
// engine's packet Device. Addresses and routes are set up elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tunnel/device.h"

namespace brivola::tunnel {

class TunDevice : public Device {
 public:
  // Creates (or attaches to) the TUN interface of this name; an empty name lets
  // the kernel choose one. Needs CAP_NET_ADMIN.
  static std::pair<std::unique_ptr<TunDevice>, base::Error> Open(const std::string& name);
  ~TunDevice() override;

  const std::string& Name() const { return name_; }

  // One packet per call; a packet longer than buf is cut to buf's length.
  std::pair<size_t, base::Error> ReadPacket(std::span<uint8_t> buf) override;
  base::Error WritePacket(std::span<const uint8_t> packet) override;
  // Wakes a blocked ReadPacket; every later call fails. Safe to call twice.
  base::Error Close() override;

 private:
  TunDevice(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  bool enter();
  void leave();

  int fd_;
  int wake_;  // an eventfd that Close makes readable
  std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closed_ = false;
};

}  // namespace brivola::tunnel
