// The engine's packet side: the system's virtual adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace brivola::tunnel {

class Device {
 public:
  virtual ~Device() = default;
  // Blocks for one whole IPv4 or IPv6 packet; returns its length (0 is allowed
  // and skipped). An error ends the inbound pump for good.
  virtual std::pair<size_t, base::Error> ReadPacket(std::span<uint8_t> buf) = 0;
  // Writes one whole IP packet towards the system. Called from one task.
  virtual base::Error WritePacket(std::span<const uint8_t> packet) = 0;
  // Makes a blocked and every later ReadPacket fail, and every later WritePacket.
  virtual base::Error Close() = 0;
};

}  // namespace brivola::tunnel
