/*
 * Implements the server side of SOCKS5 for CONNECT without authentication. Serve accepts
 * connections and runs handle for each on its own thread, all sharing one Dial. handle puts a
 * deadline on the connection, lets handshake read the greeting and request, dials the destination
 * under its own time limit, writes the reply, then relays with one copy loop per direction until
 * both have ended.
 */
#include "socks/socks.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/sync.h"

namespace brivola::socks {

using base::Error;

const Error& ErrNotSOCKS5() {
  static const Error e = base::NewError("socks: not SOCKS5");
  return e;
}
const Error& ErrOnlyConnect() {
  static const Error e = base::NewError("socks: only CONNECT is supported");
  return e;
}
const Error& ErrUnknownAddressType() {
  static const Error e = base::NewError("socks: unknown address type");
  return e;
}

namespace {

// SOCKS5 wire values for the version, the CONNECT command, address types and reply codes.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

constexpr uint8_t kReplySucceeded = 0;
constexpr uint8_t kReplyGeneralFailure = 1;
constexpr uint8_t kReplyConnectionRefused = 5;

// Keeps only the error from Write and drops the byte count.
Error writeAll(base::Conn& c, std::span<const uint8_t> b) { return c.Write(b).second; }

// The 10-byte reply: bound address 0.0.0.0:0.
Error reply(base::Conn& c, uint8_t code) {
  // Layout: version, reply code, reserved 0, address type IPv4, four zero address bytes, two zero
  // port bytes; code 5 gives {5,5,0,1,0,0,0,0,0,0}.
  const std::array<uint8_t, 10> r{kVersion, code, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  return writeAll(c, r);
}

// Only the phone's "connection refused" maps to SOCKS' own; everything else
// (host unreachable, time-outs, no phone) is a general failure.
uint8_t replyCode(const Error& dialErr) {
  // Only an OpenError with the refused status maps to 5; every other error maps to 1.
  if (auto oe = dialErr.As<mux::OpenError>(); oe && oe->Status == mux::kStatusConnectionRefused) {
    return kReplyConnectionRefused;
  }
  return kReplyGeneralFailure;
}

}  // namespace

std::pair<mux::Endpoint, Error> handshake(base::Conn& conn) {
  std::array<uint8_t, 4> hdr{};
  // Reads version and method count into the first two bytes of hdr, which is reused for the
  // request. A short read and a wrong version both give ErrNotSOCKS5 with nothing written, so a
  // SOCKS4 greeting gets no reply.
  if (base::ReadFull(conn, std::span(hdr).first(2)) || hdr[0] != kVersion) return {{}, ErrNotSOCKS5()};

  // The offered methods do not matter: "no authentication" is the only one we speak.
  std::array<uint8_t, 255> methods{};
  // The count is one byte, so it never exceeds the 255-byte buffer; a count of 0 reads nothing.
  if (Error err = base::ReadFull(conn, std::span(methods).first(hdr[1]))) return {{}, err};
  const std::array<uint8_t, 2> selected{kVersion, 0};
  if (Error err = writeAll(conn, selected)) return {{}, err};

  // Request header: version, command, reserved byte (not checked), address type.
  if (Error err = base::ReadFull(conn, hdr)) return {{}, err};
  if (hdr[0] != kVersion || hdr[1] != kCmdConnect) {
    // Code 7, command not supported, also answers a request whose version is not 5; the write's
    // error is ignored because the handshake fails either way.
    const std::array<uint8_t, 2> r{kVersion, 7};
    (void)writeAll(conn, r);
    return {{}, ErrOnlyConnect()};
  }

  mux::Endpoint dest;
  switch (hdr[3]) {
    case kAtypIPv4: {
      std::array<uint8_t, 4> a{};
      if (Error err = base::ReadFull(conn, a)) return {{}, err};
      // The port is filled in after the address is read.
      dest = mux::IPEndpoint(base::IPAddr::From4(a), 0);
      break;
    }
    case kAtypDomain: {
      // A zero length gives an empty name; when DomainEndpoint returns an error the handshake ends
      // with no reply written.
      uint8_t n = 0;
      if (Error err = base::ReadFull(conn, std::span(&n, 1))) return {{}, err};
      std::string name(n, '\0');
      if (Error err = base::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size()))) {
        return {{}, err};
      }
      auto [e, err] = mux::DomainEndpoint(name, 0);
      if (err) return {{}, err};
      dest = std::move(e);
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> a{};
      if (Error err = base::ReadFull(conn, a)) return {{}, err};
      dest = mux::IPEndpoint(base::IPAddr::From16(a), 0);  // a mapped address goes out as IPv4
      break;
    }
    default: {
      // Code 8, address type not supported.
      const std::array<uint8_t, 2> r{kVersion, 8};
      (void)writeAll(conn, r);
      return {{}, ErrUnknownAddressType()};
    }
  }

  std::array<uint8_t, 2> port{};
  if (Error err = base::ReadFull(conn, port)) return {{}, err};
  // Big-endian port: bytes {1, 187} give 256 + 187 = 443.
  dest.Port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  return {std::move(dest), {}};
}

void handle(const std::shared_ptr<base::Conn>& conn, const Dial& dial, base::Duration handshakeLimit) {
  // Closes the client connection on every return path, including after the relay.
  struct Closer {
    base::Conn& c;
    ~Closer() { c.Close(); }
  } closeConn{*conn};

  // The deadline covers greeting, request, dial and reply; relaying has none.
  conn->SetDeadline(base::Now() + handshakeLimit);
  auto [dest, err] = handshake(*conn);
  if (err) return;

  std::shared_ptr<Stream> stream;
  {
    // The dial gets its own kDialLimit context, while the connection deadline keeps running; if
    // the dial outlasts it, the reply write fails.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialLimit);
    auto [s, dialErr] = dial(ctx, dest);
    cancel();
    // A dial that returns no stream without an error is treated as a failure as well.
    if (dialErr || !s) {
      (void)reply(*conn, replyCode(dialErr));
      return;
    }
    stream = std::move(s);
  }
  struct StreamCloser {
    Stream& s;
    ~StreamCloser() { s.Close(); }
  } closeStream{*stream};

  // When the success reply cannot be written, StreamCloser still closes the opened stream.
  if (reply(*conn, kReplySucceeded)) return;
  // Cleared so an idle relay is not cut off by the handshake deadline.
  conn->SetDeadline(base::kNoDeadline);

  // Each direction carries its clean end across as a half close; an error
  // closes the receiving side, which in turn ends the other direction.
  auto done = std::make_shared<base::WaitGroup>();
  done->Add(1);
  // The lambda holds shared_ptr copies, so conn, stream and done stay alive while it runs.
  base::Go([conn, stream, done] {
    auto [n, err] = base::Copy(*stream, *conn);
    (void)n;
    if (err) {
      stream->Close();
    } else {
      stream->CloseWrite();
    }
    done->Done();
  });
  auto [n, copyErr] = base::Copy(*conn, *stream);
  (void)n;
  if (copyErr) {
    conn->Close();
  } else {
    conn->CloseWrite();
  }
  // Keeps handle from returning, and the closers from running, until the other direction has
  // finished.
  done->Wait();
}

void Serve(base::TCPListener& ln, Dial dial, base::Duration handshakeLimit) {
  // One shared Dial for every handler; the shared_ptr keeps it alive for handlers still running
  // after Serve returns.
  auto shared = std::make_shared<const Dial>(std::move(dial));
  for (;;) {
    auto [conn, err] = ln.Accept();
    // Any Accept error, including one from closing the listener, ends the loop without touching
    // running handlers.
    if (err) return;
    std::shared_ptr<base::Conn> c = std::move(conn);
    base::Go([c, shared, handshakeLimit] { handle(c, *shared, handshakeLimit); });
  }
}

}  // namespace brivola::socks
