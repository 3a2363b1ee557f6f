#include "platform/tunnel.h"

namespace brivola::platform {

const base::Error& ErrUnsupported() {
  static const base::Error e = base::NewError("system-wide capture is only available on Windows");
  return e;
}

// The Wintun adapter is not part of this build yet; answering with the
// unsupported kind keeps the program usable in proxy mode meanwhile.
std::pair<std::shared_ptr<Tunnel>, base::Error> OpenTunnel(const base::Logf&) {
  return {nullptr, base::WithCause("system-wide capture is not built into this version yet", ErrUnsupported())};
}

}  // namespace brivola::platform
