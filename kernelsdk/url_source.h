// A slide on a web server or object store, read with HTTP range requests through libcurl: opening
// reads the first 64 KiB (the header, and the size from Content-Range), the index in one more
// request; a batched read fetches neighbouring ranges in one request and independent runs in
// parallel over a small pool of kept-alive connections. Every response must be the part asked of
// the object opened (status 206, the exact Content-Range, the same total size and ETag, no byte
// more than asked): a server without range support, a replaced object, a hostile or broken answer
// is an error with the HTTP status, never mixed bytes or an unbounded download.
#ifndef QRX_KERNELSDK_URL_SOURCE_H
#define QRX_KERNELSDK_URL_SOURCE_H

#include <memory>
#include <string>

#include "kernelsdk/byte_source.h"
#include "qrx_sdk.h"

// The options with every zero replaced by its default.
QrxUrlOptions QrxUrlOptionsOrDefaults(const QrxUrlOptions* options);

// The overall deadline of one transfer of `bytes` (options with their defaults filled in): the
// connect time, four stall times and a millisecond per 64 bytes asked (a 64 KB/s floor for large
// runs); 130 s for a tile read under the defaults. A transfer also fails when it moves fewer than
// 1024 bytes a second over a whole stall time, so a server that trickles bytes cannot hold a
// reader for longer than that.
uint64_t QrxUrlTransferDeadlineMs(const QrxUrlOptions& options, uint64_t bytes);
// The wait before retry `attempt` (0 for the first): 50 ms doubling, at most 5 s, whatever the
// number of retries a caller allows.
uint32_t QrxUrlBackoffMs(uint32_t attempt);

// True for a text starting with http:// or https:// (any case): what the URL source opens.
bool QrxIsUrl(const std::string& text);

// The URL fit for messages: scheme, host, port and path; user, password, query and fragment
// (presigned signatures) removed. Text that is no URL gives "(url)".
std::string QrxRedactUrl(const std::string& url);

// Opens `url` (one request); null and a one-line reason in `error` on failure.
std::unique_ptr<QrxByteSource> QrxOpenUrlSource(const std::string& url, const QrxUrlOptions& options,
                                                std::string& error);

#endif  // QRX_KERNELSDK_URL_SOURCE_H
