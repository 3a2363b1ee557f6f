// Sockets with blocking operations on top of non-blocking descriptors.
//
// Every socket is non-blocking. An operation tries its system call and, when
// the call would block, waits with poll (Linux) or select (Windows) on the
// socket and on a waker: a small object that another thread can make readable
// (an eventfd on Linux, a loopback UDP socket that sends to itself on Windows).
// A waiting operation registers its waker with the socket; Close and every
// deadline change signal all registered wakers, so a blocked operation wakes
// at once and re-reads the socket's state. Wakers are pooled: there is one per
// wait in progress, not one per socket. Should a waker not be available (no
// descriptors left, no loopback), the wait falls back to slices of at most
// 20 ms that re-check the state.
//
// A descriptor is closed only when no operation is inside a system call on it
// (an in-flight count), so a concurrent Close never lets a reader touch a
// reused descriptor number.

#include "base/net.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brivola::base {

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
const sock_t kBadSock = INVALID_SOCKET;
using ssize = int;
// Winsock raises no signal on a broken connection, so sends need no flag.
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
// A non-blocking connect on Winsock reports WSAEWOULDBLOCK while the handshake runs.
bool connectPending(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
// A reset or abort means a pending connection died before accept took it; the listener simply
// tries the next one.
bool acceptRetry(int e) { return e == WSAEINTR || e == WSAECONNRESET || e == WSAECONNABORTED; }
void closeSocket(sock_t s) { closesocket(s); }
#else
using sock_t = int;
const sock_t kBadSock = -1;
using ssize = ssize_t;
// MSG_NOSIGNAL makes a send on a stream the peer has closed fail with EPIPE instead of raising
// SIGPIPE, which would kill the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
// An interrupted connect keeps going in the background, so EINTR is treated like EINPROGRESS and
// the caller waits for writability.
bool connectPending(int e) { return e == EINPROGRESS || e == EINTR; }
bool acceptRetry(int e) { return e == EINTR || e == ECONNABORTED; }
void closeSocket(sock_t s) { ::close(s); }
#endif

// Large buffers are handed to the system in pieces it can count (int on Winsock).
constexpr size_t kMaxIO = 1u << 30;

// ---------------------------------------------------------------------------
// Start-up and error texts

void ensureInit() {
#ifdef _WIN32
  // Every public entry point calls this before touching sockets; call_once runs the startup once
  // even when the first calls are concurrent.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

// Our own short texts for the errors people meet, the same on both systems.
const char* knownText(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  // Only common codes get fixed lowercase texts, so messages read alike on both systems; any other
  // code returns null and errorText asks the system instead.
  static const Entry table[] = {
#ifdef _WIN32
      {WSAECONNREFUSED, "connection refused"},
      {WSAECONNRESET, "connection reset by peer"},
      {WSAECONNABORTED, "software caused connection abort"},
      {WSAESHUTDOWN, "broken pipe"},
      {WSAEHOSTUNREACH, "no route to host"},
      {WSAENETUNREACH, "network is unreachable"},
      {WSAEHOSTDOWN, "host is down"},
      {WSAENETDOWN, "network is down"},
      {WSAEADDRINUSE, "address already in use"},
      {WSAEADDRNOTAVAIL, "cannot assign requested address"},
      {WSAETIMEDOUT, "connection timed out"},
      {WSAEAFNOSUPPORT, "address family not supported by protocol"},
      {WSAEACCES, "permission denied"},
      {WSAEMFILE, "too many open files"},
      {WSAENOBUFS, "no buffer space available"},
      {WSAEMSGSIZE, "message too long"},
      {WSAENOTCONN, "socket is not connected"},
      {WSAEINVAL, "invalid argument"},
      {WSAHOST_NOT_FOUND, "no such host"},
      {WSANO_DATA, "no such host"},
      {WSATRY_AGAIN, "temporary failure in name resolution"},
      {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
#else
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {ECONNABORTED, "software caused connection abort"},
      {EPIPE, "broken pipe"},
      {EHOSTUNREACH, "no route to host"},
      {ENETUNREACH, "network is unreachable"},
      {EHOSTDOWN, "host is down"},
      {ENETDOWN, "network is down"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ETIMEDOUT, "connection timed out"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {ENOBUFS, "no buffer space available"},
      {EMSGSIZE, "message too long"},
      {ENOTCONN, "socket is not connected"},
      {EINVAL, "invalid argument"},
      {EAI_NONAME, "no such host"},
#ifdef EAI_NODATA
      {EAI_NODATA, "no such host"},
#endif
      {EAI_AGAIN, "temporary failure in name resolution"},
      {EAI_FAIL, "non-recoverable failure in name resolution"},
#endif
  };
  // A linear scan where the first match wins, so different codes may share a text.
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

std::string errorText(int code) {
  if (const char* t = knownText(code)) return t;
#ifdef _WIN32
  char buf[256] = {};
  // FormatMessageA returns the number of characters written, or 0 on failure, so s is empty when
  // the system has no text for the code.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  // System texts end with a period and a line break; trailing dots, spaces and line breaks are
  // removed so the text can sit inside a longer message.
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "winsock error " + std::to_string(code);
  return s;
#else
  // Negative codes come from getaddrinfo (the EAI_ values are negative on glibc) and go to
  // gai_strerror; other codes are errno values.
  std::string s = code < 0 ? gai_strerror(code) : strerror(code);
  // Lowercases the first letter to match the table, for example "No such file or directory"
  // becomes "no such file or directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
#endif
}

// Keeps the operation, the raw code and the text together, so callers can classify the failure
// through ConnectionRefused, HostUnreachable and IsTimeout.
Error sysError(std::string op, int code) {
  return Error(std::make_shared<SysError>(std::move(op), code, errorText(code)));
}

// ---------------------------------------------------------------------------
// Addresses

struct SockAddr {
  // Large enough for either family; len is the size in use, or the buffer size before getsockname,
  // getpeername or accept fills it.
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// An all-digit zone under ten characters is a numeric scope id, so "7" gives 7. Nine digits at
// most stay below 2^32, so stoul neither throws nor overflows the cast. Other zones are interface
// names, and if_nametoindex yields 0 for an unknown name.
uint32_t zoneToScope(const std::string& zone) {
  if (zone.empty()) return 0;
  if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() < 10)
    return static_cast<uint32_t>(std::stoul(zone));
#ifndef _WIN32
  return if_nametoindex(zone.c_str());
#else
  return 0;
#endif
}

// The reverse mapping: an index becomes its interface name when the system knows one, otherwise
// its decimal text, which zoneToScope turns back into the same index.
std::string scopeToZone(uint32_t scope) {
  if (scope == 0) return "";
#ifndef _WIN32
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope, name)) return name;
#endif
  return std::to_string(scope);
}

// The socket address for ap on a socket of this family (IPv4 is mapped for an
// IPv6 socket). False when the address cannot be reached on that family.
bool toSockAddr(const IPAddrPort& ap, int family, SockAddr& out) {
  out = SockAddr{};
  IPAddr a = ap.addr;
  // An IPv4 socket takes a plain or mapped IPv4 address; any other address cannot be expressed and
  // returns false.
  if (family == AF_INET) {
    a = a.Unmap();
    if (!a.Is4()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  // An IPv6 socket takes any valid address; As16 turns IPv4 into ::ffff:a.b.c.d, which reaches
  // IPv4 peers through a dual-stack socket.
  if (!a.IsValid()) return false;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  // With no zone, which includes every IPv4 address, the scope id is 0.
  sin6->sin6_scope_id = zoneToScope(a.Zone());
  out.len = sizeof(sockaddr_in6);
  return true;
}

// IPv4-mapped addresses (peers on a dual-stack socket) come back as plain IPv4.
IPAddrPort fromSockAddr(const sockaddr_storage& ss) {
  // An unknown family leaves r invalid, which callers treat as no address.
  IPAddrPort r;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    r.addr = IPAddr::From4(b);
    r.port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    r.addr = IPAddr::From16(b);
    // Only a genuine IPv6 address takes a zone from the scope id; scope 0 gives an empty zone, so
    // global addresses print without a %suffix.
    if (r.addr.Is4In6())
      r.addr = r.addr.Unmap();
    else
      r.addr = r.addr.WithZone(scopeToZone(sin6->sin6_scope_id));
    r.port = ntohs(sin6->sin6_port);
  }
  return r;
}

// Returns an invalid IPAddrPort when getsockname fails.
IPAddrPort localAddrOf(sock_t fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (getsockname(fd, a.sa(), &a.len) != 0) return {};
  return fromSockAddr(a.ss);
}

IPAddrPort peerAddrOf(sock_t fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (getpeername(fd, a.sa(), &a.len) != 0) return {};
  return fromSockAddr(a.ss);
}

// ---------------------------------------------------------------------------
// Socket options

int setIntOpt(sock_t fd, int level, int name, int value) {
  // Returns 0 on success or the system error code, so callers test it as an int and wrap it with
  // sysError.
  if (setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) return lastError();
  return 0;
}

#ifdef _WIN32
bool setNonBlocking(sock_t fd) {
  u_long on = 1;
  return ioctlsocket(fd, FIONBIO, &on) == 0;
}
#endif

// A new non-blocking socket that child processes do not inherit.
sock_t newSocket(int family, int type, int& err) {
#ifdef _WIN32
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket; Winsock sockets
  // start blocking, so FIONBIO is set separately.
  sock_t fd = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == kBadSock) {
    err = lastError();
    return kBadSock;
  }
  if (!setNonBlocking(fd)) {
    err = lastError();
    closeSocket(fd);
    return kBadSock;
  }
  if (type == SOCK_DGRAM) {
    // Windows reports an ICMP port-unreachable for an earlier datagram as an
    // error of a later receive; a datagram socket should just go on.
    BOOL off = FALSE;
    DWORD bytes = 0;
    WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
  return fd;
#else
  // Both flags are applied at creation, so a fork and exec on another thread cannot inherit the
  // descriptor before they are set.
  sock_t fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) err = errno;
  return fd;
#endif
}

// ---------------------------------------------------------------------------
// Wakers

class Waker {
 public:
  // Windows select waits only on sockets, so the waker is a UDP socket bound to an ephemeral
  // loopback port and connected to itself: a send to it makes it readable. Any failure leaves h_
  // invalid, and waits then fall back to short slices.
  Waker() {
#ifdef _WIN32
    int err = 0;
    sock_t s = newSocket(AF_INET, SOCK_DGRAM, err);
    if (s == kBadSock) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      closeSocket(s);
      return;
    }
    h_ = s;
#else
    // eventfd returns -1 on failure, which equals kBadSock, so valid() then reports false.
    h_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
  }
  ~Waker() {
    if (valid()) closeSocket(h_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return h_ != kBadSock; }
  sock_t handle() const { return h_; }

  // Makes the handle readable. On Linux this adds one to the eventfd counter; on Windows it queues
  // a one-byte datagram to itself.
  void signal() {
    if (!valid()) return;
#ifdef _WIN32
    char b = 1;
    send(h_, &b, 1, 0);
#else
    uint64_t one = 1;
    ssize_t r = write(h_, &one, sizeof one);
    (void)r;
#endif
  }

  // One eventfd read resets the counter to zero whatever it held, so a single read takes every
  // pending signal. The loopback socket is emptied of up to 64 datagrams.
  void drain() {
    if (!valid()) return;
#ifdef _WIN32
    char buf[16];
    for (int i = 0; i < 64 && recv(h_, buf, sizeof buf, 0) > 0; ++i) {
    }
#else
    uint64_t v;
    ssize_t r = read(h_, &v, sizeof v);
    (void)r;
#endif
  }

  // Set while a signal is pending; guarded by the mutex of the socket the
  // waker is registered with.
  bool signaled = false;

 private:
  sock_t h_ = kBadSock;
};

// Idle wakers. Never destroyed, so threads still waiting while the program
// exits do not touch a destroyed pool.
struct WakerPool {
  std::mutex mu;
  std::vector<Waker*> idle;
};
WakerPool& wakerPool() {
  // Created on first use and never deleted, as the comment above requires; a function-local static
  // is initialized only once, even under concurrent first calls.
  static WakerPool* pool = new WakerPool;
  return *pool;
}
// Extra wakers beyond this cap are deleted when released, which closes their handles.
constexpr size_t kMaxIdleWakers = 64;

// Reuses the most recently released waker, or makes a new one outside the lock. A new waker may be
// invalid when handles run out, and wait() then polls in 20 ms slices.
Waker* acquireWaker() {
  WakerPool& pool = wakerPool();
  {
    std::lock_guard<std::mutex> l(pool.mu);
    if (!pool.idle.empty()) {
      Waker* w = pool.idle.back();
      pool.idle.pop_back();
      return w;
    }
  }
  return new Waker();
}

// wait() has already unregistered and drained the waker before this call, so a pooled waker
// carries no pending signal to its next socket.
void releaseWaker(Waker* w) {
  if (w->valid()) {
    WakerPool& pool = wakerPool();
    std::lock_guard<std::mutex> l(pool.mu);
    if (pool.idle.size() < kMaxIdleWakers) {
      pool.idle.push_back(w);
      return;
    }
  }
  delete w;  // an invalid one is dropped so that the next wait tries again
}

// ---------------------------------------------------------------------------
// Sock: a descriptor with deadlines, a closed flag and wake-ups.

enum class Dir { None, Read, Write };

// Shared through shared_ptr by the connection object and, while dialing, by a context callback.
// mu_ guards closed_, inflight_, the deadlines, waiters_ and the signaled flag of every registered
// waker. Operations read fd_ without the lock only between begin() and end(), and the descriptor
// cannot close while they are inside.
class Sock {
 public:
  Sock(sock_t fd, int family) : fd_(fd), family_(family) {}
  // Closes the descriptor if close() never did, for example when a bind or dial fails before the
  // Sock is handed on.
  ~Sock() {
    if (fd_ != kBadSock) closeSocket(fd_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  sock_t fd() const { return fd_; }
  int family() const { return family_; }

  // Starts an operation: ErrClosed after Close, ErrTimeout when the deadline
  // of its direction has passed. On success the caller must call end().
  Error begin(Dir d) {
    std::lock_guard<std::mutex> l(mu_);
    // Closed is checked before the deadline, so a closed socket reports ErrClosed even after its
    // deadline has passed.
    if (closed_) return ErrClosed();
    if (deadlinePassedLocked(d)) return ErrTimeout();
    // Counting the operation before the lock is released keeps close() from closing the descriptor
    // under this caller.
    ++inflight_;
    return {};
  }

  void end() {
    std::lock_guard<std::mutex> l(mu_);
    // The last operation to finish performs the close that close() put off because inflight_ was
    // non-zero.
    if (--inflight_ == 0 && closed_ && fd_ != kBadSock) {
      closeSocket(fd_);
      fd_ = kBadSock;
    }
  }

  // Waits until the descriptor is ready in direction d, the deadline passes,
  // the socket is closed or ctx (if given) ends. No error means "try again".
  Error wait(Dir d, const Context* ctx = nullptr) {
    // One waker serves every round of this wait and goes back to the pool at the end.
    Waker* w = acquireWaker();
    Error result;
    for (;;) {
      TimePoint dl;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) {
          result = ErrClosed();
          break;
        }
        if (deadlinePassedLocked(d)) {
          result = ErrTimeout();
          break;
        }
        // The deadline is copied under the lock. A later change signals the waker, the poll
        // returns, and the next round copies the new value.
        dl = d == Dir::Read ? rdl_ : wdl_;
        // Registration happens under the same lock that close() and setDeadline() take, so any
        // wake-up issued after this point signals this waker and cannot slip in between the check
        // and the poll.
        waiters_.push_back(w);
      }
      bool ready = false;
      int perr = 0;
      // A context that has already ended stops the wait with its error without polling; dialOne
      // wakes the socket when ctx ends so that the next round gets here.
      if (ctx && ctx->Done()) {
        result = ctx->Err();
      } else {
        pollOnce(d, w, dl, ready, perr);
      }
      bool closed;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Removal and draining happen under the lock, which pairs with wakeLocked(): the waker
        // leaves each round with no stale readiness for the next round or the next socket to use
        // it.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
        if (w->signaled) {
          w->drain();
          w->signaled = false;
        }
        closed = closed_;
      }
      // The checks run in this order: context error, close, poll failure, readiness. With none of
      // them (a wake-up or a timeout) the loop goes round and re-checks closed_ and the deadline.
      if (result) break;
      if (closed) {
        result = ErrClosed();
        break;
      }
      if (perr) {
        result = sysError("poll", perr);
        break;
      }
      // Readiness includes error and hang-up conditions, so the caller's retried system call is
      // what reports them.
      if (ready) break;
    }
    releaseWaker(w);
    return result;
  }

  void wake() {
    std::lock_guard<std::mutex> l(mu_);
    wakeLocked();
  }

  // Marks the socket closed, wakes every waiter, and closes the descriptor
  // as soon as no operation is inside a system call on it.
  Error close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    wakeLocked();
    if (inflight_ == 0 && fd_ != kBadSock) {
      closeSocket(fd_);
      fd_ = kBadSock;
    }
    return {};
  }

  Error setDeadline(bool read, bool write, TimePoint t) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed();
    if (read) rdl_ = t;
    if (write) wdl_ = t;
    wakeLocked();
    return {};
  }

 private:
  bool deadlinePassedLocked(Dir d) const {
    TimePoint dl = d == Dir::Read ? rdl_ : d == Dir::Write ? wdl_ : kNoDeadline;
    return dl != kNoDeadline && Now() >= dl;
  }

  void wakeLocked() {
    for (Waker* w : waiters_) {
      if (!w->signaled) {
        w->signaled = true;
        w->signal();
      }
    }
  }

  // One wait in the system. Without a working waker, waits at most 20 ms so
  // that the caller's loop notices Close and deadline changes.
  void pollOnce(Dir d, Waker* w, TimePoint dl, bool& ready, int& perr) {
    // Without a deadline ms stays -1, which means wait forever. Otherwise it is the time left
    // rounded up and clamped to 0..INT_MAX, so a deadline 0.2 ms away waits 1 ms instead of
    // polling with 0.
    long long ms = -1;
    if (dl != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(dl - Now()).count();
      ms = std::clamp<long long>(left, 0, INT_MAX);
    }
    // For example, without a working waker a forever wait (-1) or a 500 ms wait becomes 20, while
    // a 5 ms wait stays 5.
    if (!w->valid() && (ms < 0 || ms > 20)) ms = 20;
#ifdef _WIN32
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    if (d == Dir::Read) {
      FD_SET(fd_, &rs);
    } else {
      FD_SET(fd_, &ws);
      FD_SET(fd_, &es);  // a failed connect shows here
    }
    if (w->valid()) FD_SET(w->handle(), &rs);
    timeval tv{};
    timeval* tvp = nullptr;
    if (ms >= 0) {
      tv.tv_sec = static_cast<long>(ms / 1000);
      tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
      tvp = &tv;
    }
    // Winsock ignores select's first argument; the sets alone name the sockets.
    int r = select(0, &rs, &ws, &es, tvp);
    if (r == SOCKET_ERROR) {
      int e = lastError();
      if (!interrupted(e)) perr = e;
      return;
    }
    // The waker's own readiness is not examined here; wait() learns of a wake-up from the socket's
    // state and the signaled flag.
    ready = FD_ISSET(fd_, &rs) || FD_ISSET(fd_, &ws) || FD_ISSET(fd_, &es);
#else
    // Slot 1 is the waker. When the waker is invalid, nfds is 1, so its kBadSock entry is never
    // passed to poll.
    pollfd p[2] = {{fd_, static_cast<short>(d == Dir::Read ? POLLIN : POLLOUT), 0}, {w->handle(), POLLIN, 0}};
    int r = ::poll(p, w->valid() ? 2 : 1, static_cast<int>(ms));
    if (r < 0) {
      if (!interrupted(errno)) perr = errno;
      return;
    }
    // Any revents, including POLLERR or POLLHUP, counts as ready, so the next system call reports
    // the condition.
    ready = p[0].revents != 0;
#endif
  }

  std::mutex mu_;
  sock_t fd_;
  int family_;
  bool closed_ = false;
  // The number of operations between begin() and end(); while it is above zero, close() defers
  // closing the descriptor.
  int inflight_ = 0;
  // rdl_ bounds Read waits and wdl_ bounds Write waits; Dir::None operations have no deadline.
  TimePoint rdl_{}, wdl_{};
  // Wakers of waits currently polling; each wait adds its waker and removes it itself.
  std::vector<Waker*> waiters_;
};

// Ends the operation begun on a Sock when it leaves scope.
class OpGuard {
 public:
  // Built only after begin() has succeeded, so every successful begin() gets exactly one end() on
  // every return path.
  explicit OpGuard(Sock& s) : s_(s) {}
  ~OpGuard() { s_.end(); }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

 private:
  Sock& s_;
};

// ---------------------------------------------------------------------------
// Name resolution

std::vector<IPAddr> dedupe(std::vector<IPAddr> in) {
  std::vector<IPAddr> out;
  for (auto& a : in)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  return out;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and the
// caller stops waiting for it when ctx ends.
std::pair<std::vector<IPAddr>, Error> resolve(const Context& ctx, const std::string& host) {
  // Held through shared_ptr so that the detached thread can still write its result after the
  // caller has returned with ctx's error.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int code = 0;
    std::vector<IPAddr> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IPAddr> addrs;
    int code = 0;
    if (rc != 0) {
#ifdef _WIN32
      code = rc;
#else
      // EAI_SYSTEM means the real error is in errno, so that errno value is reported instead.
      code = rc == EAI_SYSTEM ? errno : rc;
#endif
    } else {
      for (addrinfo* p = res; p; p = p->ai_next) {
        // Only IPv4 and IPv6 results are kept.
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        // The copy is bounded by the storage size whatever length the entry reports.
        std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
        IPAddrPort ap = fromSockAddr(ss);
        if (ap.addr.IsValid()) addrs.push_back(ap.addr);
      }
      freeaddrinfo(res);
      // A successful lookup with no usable IP address is reported as no such host, so callers
      // never get an empty list without an error.
      if (addrs.empty()) code = EAI_NONAME;
    }
    std::lock_guard<std::mutex> l(st->mu);
    st->done = true;
    st->code = code;
    st->addrs = dedupe(std::move(addrs));
    st->cv.notify_all();
  }).detach();

  // Wakes the waiting caller when ctx ends; the callback only locks and notifies, so it has no
  // effect once the caller has stopped waiting.
  auto stop = ctx.AfterFunc([st] {
    std::lock_guard<std::mutex> l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(st->mu);
  // The predicate is evaluated under the lock, so a notify between the check and the sleep is not
  // missed.
  st->cv.wait(l, [&] { return st->done || ctx.Done(); });
  bool done = st->done;
  int code = st->code;
  auto addrs = st->addrs;
  l.unlock();
  // The callback is removed only after unlocking, because the callback itself takes st->mu.
  stop();
  // done is checked first, so a lookup that finished just as ctx ended still returns its result.
  if (!done) return {{}, ctx.Err()};
  if (code != 0) return {{}, sysError("lookup " + host, code)};
  return {std::move(addrs), {}};
}

// For binding: the host's address, preferring IPv4 as a name's first choice.
std::pair<IPAddr, Error> bindAddress(const std::string& host) {
  if (auto a = IPAddr::Parse(host)) return {*a, {}};
  auto [addrs, err] = resolve(Context::Background(), host);
  if (err) return {{}, err};
  // Takes the first IPv4 address, otherwise the first address. resolve never returns an empty list
  // without an error, and the background context never ends, so front() has an element.
  for (const auto& a : addrs)
    if (a.Is4()) return {a, {}};
  return {addrs.front(), {}};
}

// ---------------------------------------------------------------------------
// TCP

class TCPConnImpl final : public TCPConn {
 public:
  TCPConnImpl(std::shared_ptr<Sock> s, IPAddrPort local, IPAddrPort remote)
      : s_(std::move(s)), local_(local), remote_(remote) {}
  // Destroying the connection closes it; when Close() already ran, this second close() returns
  // ErrClosed, which is ignored.
  ~TCPConnImpl() override { s_->close(); }

  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override {
    if (Error e = s_->begin(Dir::Read)) return {0, e};
    OpGuard g(*s_);
    // An empty buffer returns 0 with no error once the closed and deadline checks pass, instead of
    // calling recv, whose 0 would look like EOF.
    if (buf.empty()) return {0, {}};
    for (;;) {
      // Each call passes at most kMaxIO bytes, so the length fits Winsock's int.
      ssize n = recv(s_->fd(), reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min(buf.size(), kMaxIO)), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      // A return of 0 for a non-empty buffer is the peer's orderly shutdown.
      if (n == 0) return {0, ErrEOF()};
      int e = lastError();
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Read)) return {0, we};
        continue;
      }
      if (interrupted(e)) continue;
      return {0, sysError("read", e)};
    }
  }

  // Loops until all of buf is sent, waiting for writability between partial sends; an error
  // returns the count sent so far, so 10 of 100 bytes followed by a reset gives {10, error}.
  std::pair<size_t, Error> Write(std::span<const uint8_t> buf) override {
    if (Error e = s_->begin(Dir::Write)) return {0, e};
    OpGuard g(*s_);
    size_t done = 0;
    while (done < buf.size()) {
      ssize n = send(s_->fd(), reinterpret_cast<const char*>(buf.data() + done),
                     static_cast<int>(std::min(buf.size() - done, kMaxIO)), kSendFlags);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int e = lastError();
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Write)) return {done, we};
        continue;
      }
      if (interrupted(e)) continue;
      return {done, sysError("write", e)};
    }
    return {done, {}};
  }

  Error CloseWrite() override {
    // Dir::None skips the deadline check, so a half-close works even after a deadline has passed;
    // the read side stays open.
    if (Error e = s_->begin(Dir::None)) return e;
    OpGuard g(*s_);
    if (shutdown(s_->fd(), kShutWrite) != 0) return sysError("shutdown", lastError());
    return {};
  }

  Error Close() override { return s_->close(); }
  NetAddr LocalAddr() const override { return {"tcp", local_.String()}; }
  NetAddr RemoteAddr() const override { return {"tcp", remote_.String()}; }
  Error SetDeadline(TimePoint t) override { return s_->setDeadline(true, true, t); }
  Error SetReadDeadline(TimePoint t) override { return s_->setDeadline(true, false, t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->setDeadline(false, true, t); }

  Error SetNoDelay(bool on) override {
    if (Error e = s_->begin(Dir::None)) return e;
    OpGuard g(*s_);
    if (int err = setIntOpt(s_->fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0)) return sysError("setsockopt", err);
    return {};
  }

  Error SetKeepAlive(Duration period) override {
    if (Error e = s_->begin(Dir::None)) return e;
    OpGuard g(*s_);
    sock_t fd = s_->fd();
    if (period <= Duration::zero()) {
      if (int err = setIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 0)) return sysError("setsockopt", err);
      return {};
    }
    // period is rounded up to whole milliseconds with a 1 s minimum, then up to whole seconds:
    // 1500 ms gives ms 1500 and secs 2, while 10 ms gives 1000 and 1.
    auto ms = std::max<long long>(1000, std::chrono::ceil<std::chrono::milliseconds>(period).count());
    int secs = static_cast<int>(std::min<long long>((ms + 999) / 1000, INT_MAX));
#ifdef _WIN32
    tcp_keepalive ka{};
    ka.onoff = 1;
    // The Windows ioctl takes milliseconds and uses period as both the idle time and the probe
    // interval.
    ka.keepalivetime = static_cast<ULONG>(std::min<long long>(ms, ULONG_MAX));
    ka.keepaliveinterval = ka.keepalivetime;
    DWORD bytes = 0;
    if (WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &bytes, nullptr, nullptr) == 0) return {};
    // Older stacks and emulators may lack the ioctl; the socket options do the same.
#endif
    // Sets the idle time and probe interval both to secs; the probe count stays at the system
    // default.
    if (int err = setIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return sysError("setsockopt", err);
    if (int err = setIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs)) return sysError("setsockopt", err);
    if (int err = setIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs)) return sysError("setsockopt", err);
    return {};
  }

  IPAddrPort LocalAddrPort() const override { return local_; }
  IPAddrPort RemoteAddrPort() const override { return remote_; }

 private:
  std::shared_ptr<Sock> s_;
  IPAddrPort local_, remote_;
};

std::shared_ptr<TCPConn> newTCPConn(std::shared_ptr<Sock> s, IPAddrPort remote) {
  sock_t fd = s->fd();
  // Small writes go out at once, as the relays and the mux expect.
  setIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  IPAddrPort local = localAddrOf(fd);
  // An invalid remote is filled from getpeername.
  if (!remote.IsValid()) remote = peerAddrOf(fd);
  return std::make_shared<TCPConnImpl>(std::move(s), local, remote);
}

class TCPListenerImpl final : public TCPListener {
 public:
  TCPListenerImpl(std::shared_ptr<Sock> s, IPAddrPort addr) : s_(std::move(s)), addr_(addr) {}
  ~TCPListenerImpl() override { s_->close(); }

  std::pair<std::shared_ptr<TCPConn>, Error> Accept() override {
    if (Error e = s_->begin(Dir::Read)) return {nullptr, e};
    OpGuard g(*s_);
    for (;;) {
      SockAddr peer;
      peer.len = sizeof peer.ss;
#ifdef _WIN32
      sock_t fd = accept(s_->fd(), peer.sa(), &peer.len);
      if (fd != kBadSock) {
        // Clears inheritance on the accepted socket, as SOCK_CLOEXEC does for accept4, and makes
        // it non-blocking explicitly.
        SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
        if (!setNonBlocking(fd)) {
          int e = lastError();
          closeSocket(fd);
          return {nullptr, sysError("accept", e)};
        }
      }
#else
      // accept4 sets non-blocking and close-on-exec on the new descriptor at creation.
      sock_t fd = accept4(s_->fd(), peer.sa(), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
      if (fd != kBadSock) {
        // The family comes from the peer address, which is AF_INET6 even for IPv4 clients of a
        // dual-stack listener; fromSockAddr unmaps those for the remote address.
        auto conn = std::make_shared<Sock>(fd, peer.ss.ss_family);
        return {newTCPConn(std::move(conn), fromSockAddr(peer.ss)), {}};
      }
      int e = lastError();
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Read)) return {nullptr, we};
        continue;
      }
      // Interrupted and aborted connections are retried at once without waiting.
      if (acceptRetry(e)) continue;
      return {nullptr, sysError("accept", e)};
    }
  }

  Error Close() override { return s_->close(); }
  // addr_ is the address read back after listen, including a port the system chose.
  NetAddr Addr() const override { return {"tcp", addr_.String()}; }
  uint16_t Port() const override { return addr_.port; }

 private:
  std::shared_ptr<Sock> s_;
  IPAddrPort addr_;
};

// Creates a socket bound to host:port. An empty host is every local address:
// one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
std::pair<std::shared_ptr<Sock>, Error> bindSocket(const char* net, std::string_view hostport, int type) {
  std::string host, portText;
  std::string what = std::string("listen ") + net + " " + std::string(hostport);
  uint16_t port = 0;
  if (!SplitHostPort(hostport, host, portText)) return {nullptr, Errorf("%s: missing port in address", what.c_str())};
  if (!ParsePort(portText, port)) return {nullptr, Errorf("%s: invalid port", what.c_str())};

  // Reports the failing step and code through errOut and opOut, so the caller can tell a missing
  // IPv6 stack from a taken port. The Sock created right after socket() closes the descriptor on
  // every failure return.
  auto tryBind = [&](const IPAddr& addr, bool dualStack, int& errOut, std::string& opOut) -> std::shared_ptr<Sock> {
    int family = addr.Is4() ? AF_INET : AF_INET6;
    int err = 0;
    sock_t fd = newSocket(family, type, err);
    if (fd == kBadSock) {
      errOut = err;
      opOut = "socket";
      return nullptr;
    }
    auto s = std::make_shared<Sock>(fd, family);
    if (family == AF_INET6) {
      // Clearing IPV6_V6ONLY lets one socket take IPv4 through mapped addresses; a failure here
      // only matters when dual-stack was requested.
      int e = setIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? 0 : 1);
      if (e && dualStack) {
        errOut = e;
        opOut = "setsockopt";
        return nullptr;
      }
    }
#ifdef _WIN32
    // Windows' SO_REUSEADDR would let another program take the port over.
    setIntOpt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
    // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in
    // TIME_WAIT.
    if (type == SOCK_STREAM) setIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    SockAddr sa;
    // The family is derived from addr, so the conversion cannot be refused here.
    toSockAddr(IPAddrPort{addr, port}, family, sa);
    if (bind(fd, sa.sa(), sa.len) != 0) {
      errOut = lastError();
      opOut = "bind";
      return nullptr;
    }
    // Only stream sockets listen; SOMAXCONN asks for the system's largest backlog.
    if (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0) {
      errOut = lastError();
      opOut = "listen";
      return nullptr;
    }
    return s;
  };

  int err = 0;
  std::string op;
  if (host.empty()) {
    // From16 of sixteen zero bytes is ::, the IPv6 any-address.
    if (auto s = tryBind(IPAddr::From16({}), true, err, op)) return {s, {}};
    // Fall back to IPv4 only when IPv6 itself is missing; a taken port is an error.
#ifdef _WIN32
    bool v6Missing = err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT || err == WSAEADDRNOTAVAIL ||
                     (op == "setsockopt");
#else
    // A failed IPV6_V6ONLY change means the stack cannot do dual-stack, which is treated like
    // having no IPv6.
    bool v6Missing = err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL || (op == "setsockopt");
#endif
    if (!v6Missing) return {nullptr, sysError(what + ": " + op, err)};
    if (auto s = tryBind(IPAddr::V4(0, 0, 0, 0), false, err, op)) return {s, {}};
    return {nullptr, sysError(what + ": " + op, err)};
  }
  // A named host binds a single address chosen by bindAddress; a resolve failure is wrapped with
  // the listen text.
  auto [addr, rerr] = bindAddress(host);
  if (rerr) return {nullptr, Wrapf(rerr, "%s", what.c_str())};
  if (auto s = tryBind(addr, false, err, op)) return {s, {}};
  return {nullptr, sysError(what + ": " + op, err)};
}

// The addresses to try for host: a literal at once, a name through the resolver.
std::pair<std::vector<IPAddr>, Error> addressesOf(const Context& ctx, const std::string& host) {
  if (auto a = IPAddr::Parse(host)) return {{*a}, {}};
  if (host.empty()) return {{IPAddr::V4(127, 0, 0, 1)}, {}};  // ":port" means this machine
  return resolve(ctx, host);
}

// One connect attempt, bounded by ctx and (if set) attemptDeadline.
std::pair<std::shared_ptr<TCPConn>, Error> dialOne(const Context& ctx, const IPAddrPort& to, TimePoint attemptDeadline) {
  std::string what = "dial tcp " + to.String();
  // A mapped IPv4 target uses an IPv4 socket.
  int family = to.addr.Unmap().Is4() ? AF_INET : AF_INET6;
  int err = 0;
  sock_t fd = newSocket(family, SOCK_STREAM, err);
  if (fd == kBadSock) return {nullptr, sysError(what + ": socket", err)};
  auto s = std::make_shared<Sock>(fd, family);
  SockAddr sa;
  toSockAddr(to, family, sa);
  // A non-blocking connect usually returns pending; an immediate success skips the wait.
  if (connect(fd, sa.sa(), sa.len) != 0) {
    int e = lastError();
    if (!connectPending(e)) return {nullptr, sysError(what + ": connect", e)};
    // The attempt deadline becomes the write deadline, so wait(Dir::Write) ends with ErrTimeout
    // when it passes; kNoDeadline leaves only ctx as the bound.
    s->setDeadline(false, true, attemptDeadline);
    // When ctx ends, the callback wakes the socket's waiters, so wait() sees ctx at once instead
    // of sleeping until the deadline.
    auto stop = ctx.AfterFunc([s] { s->wake(); });
    Error we = s->wait(Dir::Write, &ctx);
    stop();
    if (we) {
      // ctx's own error takes priority over a timeout caused by the attempt deadline.
      if (ctx.Done()) return {nullptr, ctx.Err()};
      if (we.Timeout()) return {nullptr, WithCause(what + ": i/o timeout", ErrTimeout())};
      return {nullptr, Wrapf(we, "%s", what.c_str())};
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writability only says the connect has finished; SO_ERROR tells whether it failed.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) soerr = lastError();
    if (soerr != 0) return {nullptr, sysError(what + ": connect", soerr)};
    // Clears the attempt deadline so the new connection starts with no write deadline.
    s->setDeadline(false, true, kNoDeadline);
  }
  IPAddrPort local = localAddrOf(fd);
  if (local == to) {
    // A connect to a free local port can meet itself (TCP simultaneous open).
#ifdef _WIN32
    return {nullptr, sysError(what + ": connect", WSAECONNREFUSED)};
#else
    return {nullptr, sysError(what + ": connect", ECONNREFUSED)};
#endif
  }
  IPAddrPort remote = peerAddrOf(fd);
  // When getpeername fails, the target itself, unmapped, stands for the remote address.
  if (!remote.IsValid()) remote = IPAddrPort{to.addr.Unmap(), to.port};
  return {newTCPConn(std::move(s), remote), {}};
}

// ---------------------------------------------------------------------------
// UDP

class UDPConnImpl final : public UDPConn {
 public:
  UDPConnImpl(std::shared_ptr<Sock> s, IPAddrPort local) : s_(std::move(s)), local_(local) {}
  ~UDPConnImpl() override { s_->close(); }

  // Returns one datagram's length and sender; a zero-length datagram gives 0 with no error, unlike
  // TCP Read.
  std::tuple<size_t, IPAddrPort, Error> ReadFrom(std::span<uint8_t> buf) override {
    if (Error e = s_->begin(Dir::Read)) return {0, IPAddrPort{}, e};
    OpGuard g(*s_);
    for (;;) {
      SockAddr from;
      from.len = sizeof from.ss;
      ssize n = recvfrom(s_->fd(), reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min(buf.size(), kMaxIO)),
                         0, from.sa(), &from.len);
      if (n >= 0) return {static_cast<size_t>(n), fromSockAddr(from.ss), {}};
      int e = lastError();
#ifdef _WIN32
      // Winsock fills buf and reports WSAEMSGSIZE for a datagram larger than buf; the full buffer
      // size is returned and the excess is discarded.
      if (e == WSAEMSGSIZE) return {buf.size(), fromSockAddr(from.ss), {}};  // truncated datagram
#endif
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Read)) return {0, IPAddrPort{}, we};
        continue;
      }
      if (interrupted(e)) continue;
      return {0, IPAddrPort{}, sysError("read", e)};
    }
  }

  Error WriteTo(std::span<const uint8_t> buf, const IPAddrPort& to) override {
    SockAddr sa;
    if (!toSockAddr(to, s_->family(), sa)) return Errorf("write udp %s: address family mismatch", to.String().c_str());
    return send(buf, &sa);
  }

  // Reads from the connected peer only, without reporting the sender.
  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override {
    if (Error e = s_->begin(Dir::Read)) return {0, e};
    OpGuard g(*s_);
    for (;;) {
      ssize n = recv(s_->fd(), reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min(buf.size(), kMaxIO)), 0);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      int e = lastError();
#ifdef _WIN32
      if (e == WSAEMSGSIZE) return {buf.size(), {}};
#endif
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Read)) return {0, we};
        continue;
      }
      if (interrupted(e)) continue;
      return {0, sysError("read", e)};
    }
  }

  Error Write(std::span<const uint8_t> buf) override { return send(buf, nullptr); }

  Error Close() override { return s_->close(); }
  NetAddr LocalAddr() const override { return {"udp", local_.String()}; }
  IPAddrPort LocalAddrPort() const override { return local_; }
  Error SetDeadline(TimePoint t) override { return s_->setDeadline(true, true, t); }
  Error SetReadDeadline(TimePoint t) override { return s_->setDeadline(true, false, t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->setDeadline(false, true, t); }

 private:
  // One datagram per call: any non-negative result means the datagram went out whole, so there is
  // no partial-write loop as in TCP Write.
  Error send(std::span<const uint8_t> buf, const SockAddr* to) {
    if (Error e = s_->begin(Dir::Write)) return e;
    OpGuard g(*s_);
    for (;;) {
      const char* data = reinterpret_cast<const char*>(buf.data());
      int len = static_cast<int>(std::min(buf.size(), kMaxIO));
      ssize n = to ? sendto(s_->fd(), data, len, kSendFlags, to->sa(), to->len) : ::send(s_->fd(), data, len, kSendFlags);
      if (n >= 0) return {};
      int e = lastError();
      if (wouldBlock(e)) {
        if (Error we = s_->wait(Dir::Write)) return we;
        continue;
      }
      if (interrupted(e)) continue;
      return sysError("write", e);
    }
  }

  std::shared_ptr<Sock> s_;
  IPAddrPort local_;
};

}  // namespace

// Lets callers test for a refused connection without platform constants.
bool SysError::ConnectionRefused() const {
#ifdef _WIN32
  return code_ == WSAECONNREFUSED;
#else
  return code_ == ECONNREFUSED;
#endif
}

// Name-resolution failures count as unreachable too, so a failed lookup and a missing route are
// handled alike.
bool SysError::HostUnreachable() const {
#ifdef _WIN32
  const int codes[] = {WSAEHOSTUNREACH, WSAENETUNREACH, WSAEHOSTDOWN, WSAENETDOWN,
                       WSAHOST_NOT_FOUND, WSANO_DATA,   WSATRY_AGAIN, WSANO_RECOVERY};
#else
  const int codes[] = {EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENETDOWN, EAI_NONAME, EAI_AGAIN, EAI_FAIL,
#ifdef EAI_NODATA
                       EAI_NODATA
#endif
  };
#endif
  return std::find(std::begin(codes), std::end(codes), code_) != std::end(codes);
}

bool SysError::IsTimeout() const {
#ifdef _WIN32
  return code_ == WSAETIMEDOUT;
#else
  return code_ == ETIMEDOUT;
#endif
}

Error ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  // Each round reads at least one byte or ends, so the loop is bounded by buf's size.
  while (got < buf.size()) {
    auto [n, err] = c.Read(buf.subspan(got));
    got += n;
    // Checked before err, so a read that fills the buffer succeeds even if it also reports EOF or
    // an error.
    if (got >= buf.size()) return {};
    if (err) {
      // EOF with nothing read is plain EOF; EOF after part of buf, such as 3 of 8 bytes, is
      // ErrUnexpectedEOF.
      if (err.Is(ErrEOF())) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return err;
    }
  }
  return {};
}

std::pair<uint64_t, Error> Copy(Conn& dst, Conn& src) {
  // Bytes from each read are written before the read's error is examined, so data that arrives
  // together with EOF is not dropped; EOF ends the copy with no error, and total counts bytes
  // written.
  std::vector<uint8_t> buf(32 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf);
    if (n > 0) {
      auto [w, werr] = dst.Write(std::span<const uint8_t>(buf.data(), n));
      total += w;
      if (werr) return {total, werr};
    }
    if (rerr) {
      if (rerr.Is(ErrEOF())) return {total, {}};
      return {total, rerr};
    }
  }
}

std::pair<std::unique_ptr<TCPListener>, Error> ListenTCP(std::string_view hostport) {
  ensureInit();
  auto [s, err] = bindSocket("tcp", hostport, SOCK_STREAM);
  if (err) return {nullptr, err};
  // The bound address is read back, so a request for port 0 reports the port the system chose.
  IPAddrPort addr = localAddrOf(s->fd());
  return {std::unique_ptr<TCPListener>(new TCPListenerImpl(std::move(s), addr)), Error()};
}

std::pair<std::shared_ptr<TCPConn>, Error> DialTCP(const Context& ctx, std::string_view hostport) {
  ensureInit();
  // A context that has already ended fails before any parsing or lookup.
  if (Error e = ctx.Err()) return {nullptr, e};
  std::string host, portText;
  uint16_t port = 0;
  std::string what = "dial tcp " + std::string(hostport);
  if (!SplitHostPort(hostport, host, portText)) return {nullptr, Errorf("%s: missing port in address", what.c_str())};
  if (!ParsePort(portText, port)) return {nullptr, Errorf("%s: invalid port", what.c_str())};
  auto [addrs, rerr] = addressesOf(ctx, host);
  if (rerr) {
    // A lookup that failed because ctx ended reports ctx's error rather than the lookup's.
    if (ctx.Done()) return {nullptr, ctx.Err()};
    return {nullptr, Wrapf(rerr, "dial tcp")};
  }
  Error first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // With several addresses and a deadline, each attempt gets a fair share of
    // the time left (at least 2 s), so one silent address does not use it all.
    TimePoint attempt = kNoDeadline;
    // With 10 s left and 3 addresses the first attempt gets 3.33 s; with 4 s left and 3 addresses
    // the share rises to the 2 s minimum. The last address, and any share not below the time left,
    // get kNoDeadline and run until ctx's deadline.
    if (auto dl = ctx.Deadline(); dl && addrs.size() - i > 1) {
      Duration left = *dl - Now();
      Duration share = left / static_cast<long>(addrs.size() - i);
      share = std::max<Duration>(share, std::chrono::seconds(2));
      if (share < left) attempt = Now() + share;
    }
    auto [conn, err] = dialOne(ctx, IPAddrPort{addrs[i], port}, attempt);
    if (!err) return {conn, {}};
    if (ctx.Done()) return {nullptr, ctx.Err()};
    // When every address fails, the error of the first failed attempt is the one returned.
    if (!first) first = err;
  }
  return {nullptr, first};
}

std::pair<std::unique_ptr<UDPConn>, Error> ListenUDP(std::string_view hostport) {
  ensureInit();
  auto [s, err] = bindSocket("udp", hostport, SOCK_DGRAM);
  if (err) return {nullptr, err};
  IPAddrPort addr = localAddrOf(s->fd());
  return {std::unique_ptr<UDPConn>(new UDPConnImpl(std::move(s), addr)), Error()};
}

std::pair<std::unique_ptr<UDPConn>, Error> DialUDP(const Context& ctx, std::string_view hostport) {
  ensureInit();
  if (Error e = ctx.Err()) return {nullptr, e};
  std::string host, portText;
  uint16_t port = 0;
  std::string what = "dial udp " + std::string(hostport);
  if (!SplitHostPort(hostport, host, portText)) return {nullptr, Errorf("%s: missing port in address", what.c_str())};
  if (!ParsePort(portText, port)) return {nullptr, Errorf("%s: invalid port", what.c_str())};
  auto [addrs, rerr] = addressesOf(ctx, host);
  if (rerr) {
    if (ctx.Done()) return {nullptr, ctx.Err()};
    return {nullptr, Wrapf(rerr, "dial udp")};
  }
  Error first;
  // A UDP connect sends nothing, so it fails only locally, for example on no route or the wrong
  // family; the first address that connects wins without any contact with the peer.
  for (const auto& a : addrs) {
    IPAddrPort to{a, port};
    std::string op = "dial udp " + to.String();
    int family = a.Unmap().Is4() ? AF_INET : AF_INET6;
    int err = 0;
    sock_t fd = newSocket(family, SOCK_DGRAM, err);
    if (fd == kBadSock) {
      if (!first) first = sysError(op + ": socket", err);
      continue;
    }
    auto s = std::make_shared<Sock>(fd, family);
    SockAddr sa;
    toSockAddr(to, family, sa);
    if (connect(fd, sa.sa(), sa.len) != 0) {
      if (!first) first = sysError(op + ": connect", lastError());
      continue;
    }
    IPAddrPort local = localAddrOf(fd);
    return {std::unique_ptr<UDPConn>(new UDPConnImpl(std::move(s), local)), Error()};
  }
  return {nullptr, first};
}

std::pair<std::vector<IPAddr>, Error> LookupHost(const Context& ctx, std::string_view host) {
  ensureInit();
  // A literal is returned without a lookup, even when ctx has already ended.
  if (auto a = IPAddr::Parse(host)) return {{*a}, {}};
  if (Error e = ctx.Err()) return {{}, e};
  // An empty name fails at once with no such host instead of reaching getaddrinfo.
  if (host.empty()) {
#ifdef _WIN32
    return {{}, sysError("lookup ", WSAHOST_NOT_FOUND)};
#else
    return {{}, sysError("lookup ", EAI_NONAME)};
#endif
  }
  return resolve(ctx, std::string(host));
}

}  // namespace brivola::base
