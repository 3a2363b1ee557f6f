// The phone simulator: plays the phone app's side of the link. It dials the
// PC's T and U ports from a pairing text, presents the token, accepts the PC's
// streams and relays them to real TCP connections and UDP sockets, answers the
// reserved probe destination itself, and dials again when a channel drops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "mux/endpoint.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "pairing/pairing.h"

namespace brivola::phone {

using namespace std::chrono_literals;

struct Options {
  pairing::Pairing Pairing;
  // Destinations answered with SYN_ACK of this status instead of being
  // dialled. Keys: "host:port" as the destination prints, or a host alone for
  // every port.
  std::map<std::string, uint8_t> Refuse;
  // Destinations dialled at another address. Keys as for Refuse; values an
  // address (the port stays) or "address:port".
  std::map<std::string, std::string> Map;
  bool NoProbe = false;   // leave probe streams unanswered
  bool CellDown = false;  // answer probes with cell=down
  base::Logf Logf;        // channel lines (and stream lines when Verbose)
  bool Verbose = false;
  base::Duration DialTimeout = 10s;  // for the destinations
  base::Duration RedialMin = 200ms;  // back-off after a failed or dropped channel
  base::Duration RedialMax = 3s;
};

class Phone : public std::enable_shared_from_this<Phone> {
  struct Private {
    explicit Private() = default;
  };

 public:
  Phone(const Private&, Options opts);
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;
  ~Phone();

  // Starts dialling both channels.
  static std::shared_ptr<Phone> Start(Options opts);
  // Ends both channels and stops dialling; waits for the channel tasks.
  void Close();
  // The current session of a channel, or null.
  std::shared_ptr<mux::Session> Session(mux::Kind kind) const;

 private:
  void channelLoop(mux::Kind kind);
  std::shared_ptr<base::TCPConn> dialPC(mux::Kind kind);
  void serve(mux::Kind kind, std::shared_ptr<mux::Stream> s);
  void serveTCP(std::shared_ptr<mux::Stream> s, const std::string& target);
  void serveUDP(std::shared_ptr<mux::Stream> s, const std::string& target);
  void answerProbe(std::shared_ptr<mux::Stream> s);

  const Options opts_;
  const base::Logf vlog_;  // stream lines: opts_.Logf when verbose, else discards
  const base::TimePoint started_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::shared_ptr<mux::Session> sessT_;  // guarded by mu_
  std::shared_ptr<mux::Session> sessU_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  base::Thread loopT_;
  base::Thread loopU_;
};

// The SYN_ACK status for a failed dial: 3 refused, 2 unreachable or unknown
// name, 1 for anything else.
uint8_t StatusFor(const base::Error& dialErr);

// The host part of a destination: its name, or its address's text.
std::string HostOf(const mux::Endpoint& dest);

// The entry for dest in a Refuse or Map table: under its full text first,
// then under its host alone; null when neither is present.
template <class V>
const V* Lookup(const std::map<std::string, V>& table, const mux::Endpoint& dest) {
  if (auto it = table.find(dest.String()); it != table.end()) return &it->second;
  if (auto it = table.find(HostOf(dest)); it != table.end()) return &it->second;
  return nullptr;
}

// Where to dial for dest after the Map table: "host:port".
std::string Target(const std::map<std::string, std::string>& table, const mux::Endpoint& dest);

// Parse the command line's lists: "dest=status,dest=status" and "from=to,from=to".
// A destination may itself hold colons ("[2001:db8::1]:443"); the last '='
// separates it from its value.
std::pair<std::map<std::string, uint8_t>, base::Error> ParseRefuse(std::string_view list);
std::pair<std::map<std::string, std::string>, base::Error> ParseMap(std::string_view list);

// The pairing text from a command-line argument: the text itself, or the name
// of a file that holds it (surrounding white space is ignored either way).
std::pair<pairing::Pairing, base::Error> ReadPairing(const std::string& arg);

}  // namespace brivola::phone
