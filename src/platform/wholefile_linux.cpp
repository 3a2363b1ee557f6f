/*
 * Reads or replaces a whole file through POSIX descriptors, turning each failing step into an
 * error built from the operation, the path and the system's message for the error code. O_CLOEXEC
 * keeps these descriptors out of programs started with exec.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace brivola::platform {

namespace {
base::Error fileError(const char* op, const std::string& path, int err) {
  return base::NewError(std::string(op) + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::pair<std::string, base::Error> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", fileError("open", path, errno)};
  std::string out;
  char buf[4096];
  for (;;) {
    // Short reads are appended and the loop goes on; a read interrupted by a signal (EINTR) is
    // retried, and 0 means end of file.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return {"", fileError("read", path, err)};
    }
  }
  close(fd);
  return {out, {}};
}

base::Error WriteWholeFile(const std::string& path, std::string_view data) {
  // The file is created with owner-only 0600 permissions if missing and truncated if present, so
  // empty data leaves an empty file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", path, errno);
  while (!data.empty()) {
    // write may take fewer bytes than offered; remove_prefix drops what was written and the loop
    // sends the rest.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fileError("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported too.
  if (close(fd) != 0) return fileError("close", path, errno);
  return {};
}

}  // namespace brivola::platform
