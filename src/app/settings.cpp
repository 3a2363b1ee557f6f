/*
 * Stores a settings value as a JSON object in a file inside a given directory, and reads it back.
 * saveSettings creates the directory first and then writes what encodeSettings produces.
 * encodeSettings writes only the fields that are set. loadSettings falls back field by field to an
 * empty token or a zero port, so a missing or malformed file yields default settings rather than
 * an error.
 */
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/fs.h"

namespace brivola::app {

namespace {
constexpr const char* kSettingsFile = "settings.json";
}

std::string encodeSettings(const settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();  // keeps the keys in this order
  if (!s.Token.empty()) j["token"] = s.Token;
  if (s.TCPPort != 0) j["tcpPort"] = s.TCPPort;
  if (s.UDPPort != 0) j["udpPort"] = s.UDPPort;
  return j.dump();
}

settings loadSettings(const std::string& dir) {
  settings s;
  auto [text, err] = platform::ReadWholeFile(platform::JoinPath(dir, kSettingsFile));
  if (err) return s;
  // With exceptions off, bad JSON parses to a discarded value, which then fails the object check
  // below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return s;
  // Each field is taken on its own: a wrong one leaves only itself empty.
  if (auto it = j.find("token"); it != j.end() && it->is_string()) s.Token = it->get<std::string>();
  auto port = [&j](const char* key) -> uint16_t {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    // A non-negative JSON integer is stored as unsigned, so a signed one reaching the return below
    // is negative. 70000 also maps to 0, the same value as an absent port.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      return v <= 65535 ? static_cast<uint16_t>(v) : 0;
    }
    return 0;  // negative
  };
  s.TCPPort = port("tcpPort");
  s.UDPPort = port("udpPort");
  return s;
}

void saveSettings(const std::string& dir, const settings& s) {
  (void)platform::MkdirAll(dir);
  (void)platform::WriteWholeFile(platform::JoinPath(dir, kSettingsFile), encodeSettings(s));
}

}  // namespace brivola::app
