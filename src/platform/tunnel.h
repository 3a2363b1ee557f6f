// The system tunnel: the virtual adapter that captures the computer's traffic
// and, while the phone is connected, the routes and DNS that lead into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"

namespace brivola::platform {

// One link channel's TCP connection as this computer sees it.
struct LinkPath {
  base::IPAddr Local;   // this computer's end
  base::IPAddr Remote;  // the phone's end

  friend bool operator==(const LinkPath&, const LinkPath&) = default;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Routes the computer's traffic into the adapter, keeping the phone's own
  // paths outside it. On error nothing of the activation remains.
  virtual base::Error Activate(const std::vector<LinkPath>& paths) = 0;
  virtual base::Error Close() = 0;
  // Gives the computer its own network back.
  virtual base::Error Deactivate() = 0;
  // The packet device the capture engine runs on.
  virtual std::pair<size_t, base::Error> ReadPacket(std::span<uint8_t> buf) = 0;
  virtual base::Error WritePacket(std::span<const uint8_t> packet) = 0;
};

// The error of a platform without a system tunnel:
// "system-wide capture is only available on Windows". Test with Is.
const base::Error& ErrUnsupported();

std::pair<std::shared_ptr<Tunnel>, base::Error> OpenTunnel(const base::Logf& logf);

}  // namespace brivola::platform
