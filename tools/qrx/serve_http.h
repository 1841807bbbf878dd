// What `qrx serve` reads from header values before the route table is asked: the Host a request
// names, the one byte range it may ask, the address a trusted proxy says the client used, and the
// server's public address. Pure functions on strings; the HTTP library has parsed the request
// (cmd_serve.cpp), these only read a header's value.
#ifndef QRX_TOOLS_QRX_SERVE_HTTP_H
#define QRX_TOOLS_QRX_SERVE_HTTP_H

#include <cstdint>
#include <string>

namespace qrx_tool {

// A Host header value as host[:port]: `host` (lowercased) is a name of letters, digits, '-' and
// '.', or an IPv6 address in brackets ("[::1]"); the port, when present, 1 to 5 digits. False for
// anything else: empty, percent signs, '@', NUL, spaces, a user part, a port that is not digits.
[[nodiscard]] bool ParseHostHeader(const std::string& value, std::string* host);

// True for the names of this machine's loopback address: 127.0.0.1, localhost, [::1].
bool IsLoopbackHost(const std::string& host);

// What a Range header asks of a body of `size` bytes.
enum class RangeAsk {
  kWhole,          // no usable range: the whole body, 200 (no header, another unit, a malformed
                   // value, or several ranges: a server may ignore Range, and this one never
                   // builds a reply of many parts)
  kOne,            // one satisfiable range: 206 with `first` and `length`
  kUnsatisfiable,  // one range that starts past the end: 416
};
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t* first, uint64_t* length);

// The origin ("https://host[:port]") a client used, as a trusted proxy tells it: the Forwarded
// header's first element (host= and proto=), else X-Forwarded-Host and X-Forwarded-Proto (their
// first values); a part that is missing is taken from `host` (the request's own Host, parsed) and
// "http". Empty when nothing is forwarded or a forwarded value is malformed.
std::string ForwardedOrigin(const std::string& forwarded, const std::string& forwardedHost,
                            const std::string& forwardedProto, const std::string& hostHeader);

// --public-url: an http:// or https:// URL with a host[:port] as ParseHostHeader takes and an
// optional path (no query, no fragment, no spaces). `origin` is the URL without its trailing
// slashes, `host` its host. False for anything else.
[[nodiscard]] bool ParsePublicUrl(const std::string& url, std::string* origin, std::string* host);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_HTTP_H
