/*
 * Checks and takes apart the Host, Range and forwarding header values and the configured public
 * URL, keeping no state between calls. ParseHostHeader holds the one rule for what a host may look
 * like: ForwardedOrigin and ParsePublicUrl put their host through it before they return an origin,
 * and IsLoopbackHost compares names in the form it yields.
 */
#include "tools/qrx/serve_http.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace qrx_tool {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first element of a comma-separated header value.
std::string FirstOfList(const std::string& value) { return Trim(value.substr(0, value.find(','))); }

// Digits only, at most 19 of them (fits uint64_t).
bool ParseDigits(const std::string& text, uint64_t* value) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool ParseHostHeader(const std::string& value, std::string* host) {
  if (value.empty() || value.size() > 255) return false;
  size_t end = 0;  // past the host part
  if (value[0] == '[') {
    end = value.find(']');
    // The bracket must close at index 3 or later, which leaves at least two characters inside, as
    // in "[::]".
    if (end == std::string::npos || end < 3) return false;
    for (size_t i = 1; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      if (isxdigit(c) == 0 && c != ':' && c != '.') return false;
    }
    ++end;
  } else {
    while (end < value.size() && value[end] != ':') {
      const unsigned char c = static_cast<unsigned char>(value[end]);
      if (isalnum(c) == 0 && c != '-' && c != '.') return false;
      ++end;
    }
    if (end == 0) return false;
  }
  // `end` is now just past the host, so the rest must be ':' and a port. A bare ':' fails because
  // ParseDigits refuses an empty text.
  if (end < value.size()) {
    uint64_t port = 0;
    if (value[end] != ':' || value.size() - end - 1 > 5 || !ParseDigits(value.substr(end + 1), &port) || port > 65535) {
      return false;
    }
  }
  *host = Lower(value.substr(0, end));
  return true;
}

// An exact comparison, so it needs the host as ParseHostHeader gives it: lowercase and without the
// port.
bool IsLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// `first` and `length` are written only when the answer is kOne.
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t* first, uint64_t* length) {
  const std::string value = Trim(header);
  if (value.size() < 6 || Lower(value.substr(0, 6)) != "bytes=") return RangeAsk::kWhole;
  const std::string ranges = Trim(value.substr(6));
  if (ranges.find(',') != std::string::npos) return RangeAsk::kWhole;  // several ranges
  const size_t dash = ranges.find('-');
  if (dash == std::string::npos) return RangeAsk::kWhole;
  const std::string from = Trim(ranges.substr(0, dash)), to = Trim(ranges.substr(dash + 1));
  uint64_t a = 0, b = 0;
  if (from.empty()) {  // the last `to` bytes
    if (!ParseDigits(to, &b)) return RangeAsk::kWhole;
    // The last 500 of 2000 bytes start at 1500; a count above the size takes the whole body as one
    // range.
    if (b == 0 || size == 0) return RangeAsk::kUnsatisfiable;
    *length = b < size ? b : size;
    *first = size - *length;
    return RangeAsk::kOne;
  }
  if (!ParseDigits(from, &a)) {
    // Past what 64 bits hold is past any end; anything else is malformed.
    return from.find_first_not_of("0123456789") == std::string::npos ? RangeAsk::kUnsatisfiable : RangeAsk::kWhole;
  }
  if (!to.empty()) {
    if (!ParseDigits(to, &b)) {
      if (to.find_first_not_of("0123456789") != std::string::npos) return RangeAsk::kWhole;
      // An end too long for 64 bits counts as an open end and is cut to the body below.
      b = UINT64_MAX;
    }
    // Tested before the cut to `size`, so that "9-5" is malformed whatever the body's length.
    if (b < a) return RangeAsk::kWhole;
  } else {
    b = UINT64_MAX;
  }
  if (a >= size) return RangeAsk::kUnsatisfiable;
  // `a` is below `size` here, so `size` is not 0 and size - 1 cannot wrap. "0-499" of 200 bytes
  // becomes 0-199, length 200.
  if (b >= size) b = size - 1;
  *first = a;
  *length = b - a + 1;
  return RangeAsk::kOne;
}

std::string ForwardedOrigin(const std::string& forwarded, const std::string& forwardedHost,
                            const std::string& forwardedProto, const std::string& hostHeader) {
  std::string host, proto;
  bool any = false;
  // A Forwarded header that is not empty decides alone: the X-Forwarded values are then ignored,
  // even when it names neither host nor proto.
  if (!forwarded.empty()) {
    // host=...;proto=...;for=... (values may be quoted)
    const std::string element = FirstOfList(forwarded);
    size_t pos = 0;
    while (pos <= element.size()) {
      size_t semi = element.find(';', pos);
      if (semi == std::string::npos) semi = element.size();
      const std::string pair = Trim(element.substr(pos, semi - pos));
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) {
        const std::string key = Lower(Trim(pair.substr(0, eq)));
        std::string value = Trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "host") host = value, any = true;
        if (key == "proto") proto = Lower(value), any = true;
      }
      pos = semi + 1;
    }
  } else {
    if (!forwardedHost.empty()) host = FirstOfList(forwardedHost), any = true;
    if (!forwardedProto.empty()) proto = Lower(FirstOfList(forwardedProto)), any = true;
  }
  if (!any) return std::string();
  if (host.empty()) host = hostHeader;
  if (proto.empty()) proto = "http";
  std::string name;
  // `name` serves only the check; the origin is built from `host`, which still has its port.
  if ((proto != "http" && proto != "https") || !ParseHostHeader(host, &name)) return std::string();
  return proto + "://" + Lower(host);
}

bool ParsePublicUrl(const std::string& url, std::string* origin, std::string* host) {
  const std::string lower = Lower(url);
  size_t schemeEnd = 0;
  if (lower.compare(0, 7, "http://") == 0) {
    schemeEnd = 7;
  } else if (lower.compare(0, 8, "https://") == 0) {
    schemeEnd = 8;
  } else {
    return false;
  }
  const size_t slash = url.find('/', schemeEnd);
  const std::string authority =
      url.substr(schemeEnd, slash == std::string::npos ? std::string::npos : slash - schemeEnd);
  std::string path = slash == std::string::npos ? std::string() : url.substr(slash);
  if (!ParseHostHeader(authority, host)) return false;
  for (const char c : path) {
    // Bytes from 0x80 up are refused on every platform: a signed char makes them negative, which
    // the first test catches, and an unsigned one leaves them to the second.
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '"' || c == '\\') return false;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  *origin = lower.substr(0, schemeEnd) + Lower(authority) + path;
  return true;
}

}  // namespace qrx_tool
