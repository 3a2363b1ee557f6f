/*
 * Opens a Linux TUN descriptor in non-blocking mode together with an eventfd, and moves one packet
 * per call through it, blocking in poll whenever the descriptor is not ready. Every ReadPacket and
 * WritePacket registers itself with enter and leave, so Close can write to the eventfd, wake any
 * poll waiting on it, and then wait until the user count reaches zero before it closes both
 * descriptors. Calls that start after Close return ErrClosed without touching the descriptors.
 */
#include "tunnel/tun_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/net.h"

namespace brivola::tunnel {

namespace {

base::Error sysError(const char* op, int code) {
  return base::Error(std::make_shared<base::SysError>(op, code, strerror(code)));
}

}  // namespace

std::pair<std::unique_ptr<TunDevice>, base::Error> TunDevice::Open(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so a name of exactly IFNAMSIZ characters would leave no
  // room for it in ifr_name.
  if (name.size() >= IFNAMSIZ) return {nullptr, base::Errorf("tunnel: interface name %s too long", name.c_str())};
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, base::Wrapf(sysError("open /dev/net/tun", errno), "tunnel")};
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // With IFF_NO_PI every read and write carries only the IP packet, with no header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr was zeroed, so copying the name without its NUL still leaves a terminated string; an empty
  // name leaves ifr_name empty.
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return {nullptr, base::Wrapf(sysError("TUNSETIFF", e), "tunnel")};
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Wrapf(sysError("eventfd", e), "tunnel")};
  }
  // The name comes from ifr, where TUNSETIFF put the interface's actual name.
  return {std::unique_ptr<TunDevice>(new TunDevice(fd, wake, ifr.ifr_name)), base::Error()};
}

TunDevice::~TunDevice() { Close(); }

bool TunDevice::enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  users_++;
  return true;
}

void TunDevice::leave() {
  std::lock_guard<std::mutex> l(mu_);
  // Close waits on idle_ for exactly this count to reach zero.
  if (--users_ == 0) idle_.notify_all();
}

std::pair<size_t, base::Error> TunDevice::ReadPacket(std::span<uint8_t> buf) {
  if (!enter()) return {0, base::ErrClosed()};
  std::pair<size_t, base::Error> out;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      out = {static_cast<size_t>(n), {}};
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out = {0, base::Wrapf(sysError("read", errno), "tunnel")};
      break;
    }
    // EAGAIN on the non-blocking descriptor means nothing is queued; poll waits without a timeout
    // on both the device and the eventfd, then the loop retries the read.
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // EINTR from poll is not an error; the loop simply tries the read again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      out = {0, base::Wrapf(sysError("poll", errno), "tunnel")};
      break;
    }
    // Nothing ever reads the eventfd, so once Close has written to it it stays readable and every
    // later poll returns at once.
    if (p[1].revents) {
      out = {0, base::ErrClosed()};
      break;
    }
  }
  leave();
  return out;
}

base::Error TunDevice::WritePacket(std::span<const uint8_t> packet) {
  if (!enter()) return base::ErrClosed();
  base::Error out;
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out = base::Wrapf(sysError("write", errno), "tunnel");
      break;
    }
    struct pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      out = base::Wrapf(sysError("poll", errno), "tunnel");
      break;
    }
    if (p[1].revents) {
      out = base::ErrClosed();
      break;
    }
  }
  leave();
  return out;
}

base::Error TunDevice::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The descriptors go only once no call is inside them any more.
  idle_.wait(l, [&] { return users_ == 0; });
  ::close(fd_);
  ::close(wake_);
  return {};
}

}  // namespace brivola::tunnel
