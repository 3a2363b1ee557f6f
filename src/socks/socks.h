// A SOCKS5 proxy (CONNECT only, no authentication) whose connections go out
// through a dial function: in the program, streams to the phone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "mux/endpoint.h"

namespace brivola::socks {

// What the proxy relays to: Read (ErrEOF once the far side finished sending),
// Write, CloseWrite (half close) and Close. A mux stream is one.
using Stream = base::Conn;

// Opens a stream to the destination; called from many threads at once.
using Dial = std::function<std::pair<std::shared_ptr<Stream>, base::Error>(const base::Context&, const mux::Endpoint&)>;

// From the greeting's first byte to the success reply, a client has this long.
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(10);
// The limit given to one dial.
inline constexpr base::Duration kDialLimit = std::chrono::seconds(11);

// Accepts connections until the listener fails (closing it stops Serve) and
// serves each on a thread of its own. Connections already served go on.
// handshakeLimit replaces kHandshakeLimit (tests).
void Serve(base::TCPListener& ln, Dial dial, base::Duration handshakeLimit = kHandshakeLimit);

// Serves one client connection to its end and closes it.
void handle(const std::shared_ptr<base::Conn>& conn, const Dial& dial, base::Duration handshakeLimit = kHandshakeLimit);

// Reads the greeting and the request and returns the destination; sends the
// method selection and, for a refused request, its two-byte reply.
std::pair<mux::Endpoint, base::Error> handshake(base::Conn& conn);

const base::Error& ErrNotSOCKS5();           // "socks: not SOCKS5"
const base::Error& ErrOnlyConnect();         // "socks: only CONNECT is supported"
const base::Error& ErrUnknownAddressType();  // "socks: unknown address type"

}  // namespace brivola::socks
