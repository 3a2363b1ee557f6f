#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace brivola::base {

Error RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // Blocks only until the kernel's pool is first initialised.
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("getrandom: %s", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace brivola::base
