/* The small OS layer lwIP needs without threads: a millisecond clock and a
 * random source. */
#include "lwip/opt.h"
#include "lwip/sys.h"

#include <time.h>

#ifdef _WIN32
#include <windows.h>
#endif

u32_t sys_now(void) {
#ifdef _WIN32
  return (u32_t)GetTickCount64();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
#endif
}

/* xorshift seeded from the clock: initial sequence numbers and ports need to
 * differ between runs, not to be secret (the link is a local virtual one). */
uint32_t brivola_lwip_rand(void) {
  static uint64_t s;
  if (s == 0) {
#ifdef _WIN32
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    s = (uint64_t)c.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    s = (uint64_t)ts.tv_sec * 1000000007u + (uint64_t)ts.tv_nsec;
#endif
    s |= 1;
  }
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return (uint32_t)(s >> 16);
}
