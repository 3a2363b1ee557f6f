/*
 * Reads or replaces a whole file through the C runtime's descriptor calls, converting the UTF-8
 * path to UTF-16 for _wopen so that non-ASCII paths open. Binary mode leaves bytes untranslated
 * and _O_NOINHERIT keeps the descriptor from child processes. Each failure becomes an error naming
 * the operation, the path and the message for errno.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/win32.h"

namespace brivola::platform {

namespace {
base::Error fileError(const char* op, const std::string& path, int err) {
  return base::NewError(std::string(op) + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::pair<std::string, base::Error> ReadWholeFile(const std::string& path) {
  int fd = _wopen(WideFromUTF8(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return {"", fileError("open", path, errno)};
  std::string out;
  char buf[4096];
  for (;;) {
    // Any negative result ends the read with an error; there is no retry.
    int n = _read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      // errno is saved before _close can change it.
      int err = errno;
      _close(fd);
      return {"", fileError("read", path, err)};
    }
  }
  _close(fd);
  return {out, {}};
}

base::Error WriteWholeFile(const std::string& path, std::string_view data) {
  // _S_IREAD | _S_IWRITE make a newly created file readable and writable.
  int fd = _wopen(WideFromUTF8(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return fileError("open", path, errno);
  while (!data.empty()) {
    // _write takes an unsigned count and returns an int, so each call asks for at most 2^30 bytes;
    // 3.5 GiB goes out as three 1 GiB chunks and then 0.5 GiB.
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = _write(fd, data.data(), chunk);
    if (n < 0) {
      int err = errno;
      _close(fd);
      return fileError("write", path, err);
    }
    // A short write only advances past what was taken.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (_close(fd) != 0) return fileError("close", path, errno);
  return {};
}

}  // namespace brivola::platform
