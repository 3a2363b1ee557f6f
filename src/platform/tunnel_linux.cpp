#include "platform/tunnel.h"

namespace brivola::platform {

const base::Error& ErrUnsupported() {
  static const base::Error e = base::NewError("system-wide capture is only available on Windows");
  return e;
}

// No system tunnel here yet: the controller serves in proxy mode.
std::pair<std::shared_ptr<Tunnel>, base::Error> OpenTunnel(const base::Logf&) { return {nullptr, ErrUnsupported()}; }

}  // namespace brivola::platform
