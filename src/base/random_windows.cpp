/*
 * Fills the buffer from Windows CNG's system-preferred generator in pieces of at most 2^30 bytes,
 * since each call takes a ULONG length; a negative NTSTATUS ends the fill with an error.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "base/random.h"

namespace brivola::base {

Error RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(buf.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, buf.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Errorf("BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(st));
    done += chunk;
  }
  return Error();
}

}  // namespace brivola::base
