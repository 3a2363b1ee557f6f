/*
 * Parses and formats durations written as decimal numbers each followed by a unit, such as "1h30m"
 * or "-1.5ms", held as signed 64-bit nanosecond counts. ParseDuration builds the magnitude as
 * unsigned and applies the sign at the end, so the most negative value parses while the largest
 * positive one is one less. FormatDuration writes one unit with a fraction below one second, and
 * an h, m, s form from one second up.
 */
#include "base/duration.h"

#include <cstdint>
#include <ratio>
#include <type_traits>

namespace brivola::base {

static_assert(std::is_same_v<Duration::period, std::nano>, "durations count nanoseconds");

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

Error invalid(std::string_view orig) {
  return Errorf("invalid duration \"%.*s\"", static_cast<int>(orig.size()), orig.data());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits; false when the value passes kLimit.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Checking before multiplying keeps x*10 from wrapping uint64. Values up to exactly kLimit are
    // allowed so the negative minimum can be read.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point. Digits beyond what fits are dropped:
// they are below a nanosecond anyway.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (overflow) continue;
    // Once a digit no longer fits, it and every later digit are skipped while scale stops growing,
    // so f/scale stays the kept fraction.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // also micro sign and Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

std::pair<Duration, Error> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit.
  if (s == "0") return {Duration::zero(), Error()};
  if (s.empty()) return {Duration::zero(), invalid(text)};

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return {Duration::zero(), invalid(text)};
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return {Duration::zero(), invalid(text)};
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      leadingFraction(s, f, scale);
      post = n != s.size();
    }
    if (!pre && !post) return {Duration::zero(), invalid(text)};  // "." alone

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    // The unit is every character up to the next digit or point. So in "1h30m" the first unit is
    // "h", and a bare "5" has none.
    if (i == 0) {
      return {Duration::zero(), Errorf("missing unit in duration \"%.*s\"", static_cast<int>(text.size()), text.data())};
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return {Duration::zero(), Errorf("unknown unit \"%.*s\" in duration \"%.*s\"", static_cast<int>(u.size()),
                                       u.data(), static_cast<int>(text.size()), text.data())};
    }
    if (v > kLimit / unit) return {Duration::zero(), invalid(text)};
    v *= unit;
    // For "1.5h": v = 3600e9, f = 5 and scale = 10, so 5 * 3.6e11 adds 1800e9, giving 5400e9 ns.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return {Duration::zero(), invalid(text)};
    }
    total += v;
    if (total > kLimit) return {Duration::zero(), invalid(text)};
  }
  // 0 - total wraps in unsigned arithmetic, so total = kLimit becomes the most negative rep.
  if (neg) return {Duration(static_cast<Duration::rep>(0 - total)), Error()};
  if (total > kLimit - 1) return {Duration::zero(), invalid(text)};
  return {Duration(static_cast<Duration::rep>(total)), Error()};
}

namespace {

// Writes v's lowest prec digits as a fraction (trailing zeros and a bare point
// left out) in front of out; returns v without those digits.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  // For v = 1050000 with prec 6, the low digits 050000 give ".05" and 1 is returned, so
  // FormatDuration writes "1.05ms".
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  auto n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the most negative count, whose magnitude does not
  // fit in rep.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // For 5400e9 ns there is no fraction. 5400 % 60 gives "0s", then 90 gives "30m", then 1 gives
    // "1h", for "1h30m0s".
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace brivola::base
