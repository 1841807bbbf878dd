#include "kernelsdk/url_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/qrx_log.h"

namespace {

constexpr uint64_t kOpenBytes = 64 * 1024;      // the first request: the header and what follows it
constexpr uint64_t kCoalesceGap = 64 * 1024;    // ranges this close are fetched in one request
constexpr uint64_t kMaxRunBytes = 64ull << 20;  // one request fetches at most this much
constexpr uint32_t kDefaultConnectMs = 10000;
constexpr uint32_t kDefaultStallMs = 30000;
constexpr uint64_t kDefaultCacheBytes = 64ull << 20;
constexpr uint32_t kDefaultRetries = 3;
constexpr uint32_t kDefaultConnections = 8;
constexpr long kMaxRedirects = 5;
constexpr uint32_t kFirstBackoffMs = 50;
constexpr uint32_t kMaxBackoffMs = 5000;
constexpr uint64_t kMaxKeptRead = 1 << 20;     // single reads up to this long are kept in the cache
constexpr uint32_t kMinBytesPerSecond = 1024;  // slower than this for the whole stall time fails
constexpr uint32_t kDeadlineStalls = 4;        // a transfer's deadline: this many stall times ...
constexpr uint64_t kDeadlineBytesPerMs = 64;   // ... plus a millisecond per 64 bytes asked (64 KB/s)

// Lower-case copy, for header names and schemes.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return Lower(text.substr(0, std::strlen(prefix))) == prefix;
}

// A decimal number of at most 19 digits; false for anything else.
bool ParseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  const size_t end = text.find_last_not_of(" \t\r\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", which no slide can use).
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& total) {
  const std::string v = Trim(value);
  if (!StartsWithNoCase(v, "bytes ")) return false;
  const size_t dash = v.find('-', 6);
  const size_t slash = v.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  return ParseNumber(v.substr(6, dash - 6), first) && ParseNumber(v.substr(dash + 1, slash - dash - 1), last) &&
         ParseNumber(v.substr(slash + 1), total) && first <= last && last < total;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How a request ended.
enum class Outcome { kOk, kRetry, kFail };

// One range request: what was asked, the response's facts as they arrive, the bytes received.
struct Transfer {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t* out = nullptr;
  bool opening = false;      // the first request: the size is learnt from it
  uint64_t expectTotal = 0;  // the size the object had when opened (not for the opening)
  const std::string* expectEtag = nullptr;
  const std::string* expectModified = nullptr;  // Last-Modified at opening: the validator of servers without ETag
  // Filled from the response.
  long status = 0;
  bool rangeOk = false;
  uint64_t total = 0;
  std::string etag;
  std::string modified;
  uint64_t received = 0;
  std::string refusal;   // why the response was refused while it arrived
  bool changed = false;  // the answer shows another object than the one opened
};

// Checks the headers of a final response the moment they are complete.
void CheckHeaders(Transfer& t, const std::string& contentRange, uint64_t contentLength, bool hasLength) {
  if (t.status == 200) {
    t.refusal = "the server does not support range requests (HTTP 200 with the whole object)";
    return;
  }
  if (t.status != 206) {
    return;  // an error status: reported after the transfer, its body is not read
  }
  uint64_t first = 0, last = 0, total = 0;
  if (!ParseContentRange(contentRange, first, last, total)) {
    t.refusal = "HTTP 206 without a valid Content-Range";
    return;
  }
  // The opening may reach past a small object's end: the server then answers up to it.
  const uint64_t wantLast = t.offset + t.length - 1;
  const bool lastOk = last == wantLast || (t.opening && last < wantLast && last + 1 == total);
  if (first != t.offset || !lastOk) {
    t.refusal = "HTTP 206 with another range than asked (Content-Range: " + Trim(contentRange) + ")";
    return;
  }
  if (!t.opening && total != t.expectTotal) {
    t.changed = true;
    t.refusal = "the object changed since it was opened (its size is now " + std::to_string(total) + ", was " +
                std::to_string(t.expectTotal) + ")";
    return;
  }
  if (t.expectEtag != nullptr && !t.expectEtag->empty() && !t.etag.empty() && t.etag != *t.expectEtag) {
    t.changed = true;
    t.refusal = "the object changed since it was opened (ETag " + t.etag + ", was " + *t.expectEtag + ")";
    return;
  }
  if (t.expectModified != nullptr && !t.expectModified->empty() && !t.modified.empty() &&
      t.modified != *t.expectModified) {
    t.changed = true;
    t.refusal =
        "the object changed since it was opened (Last-Modified " + t.modified + ", was " + *t.expectModified + ")";
    return;
  }
  if (hasLength && contentLength != last - first + 1) {
    t.refusal = "HTTP 206 whose Content-Length (" + std::to_string(contentLength) + ") is not its range's";
    return;
  }
  t.total = total;
  t.length = last - first + 1;
  t.rangeOk = true;
}

// Header lines of every response of a transfer (redirects included); the facts of the last one.
struct HeaderState {
  Transfer* transfer = nullptr;
  std::string contentRange;
  uint64_t contentLength = 0;
  bool hasLength = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HeaderState*>(user);
  Transfer& t = *h->transfer;
  const size_t bytes = size * count;
  const std::string line(data, bytes);
  if (StartsWithNoCase(line, "http/")) {
    // A new response (after a redirect or an interim answer): forget the previous one's facts.
    const size_t space = line.find(' ');
    uint64_t status = 0;
    t.status =
        space != std::string::npos && ParseNumber(line.substr(space + 1, 3), status) ? static_cast<long>(status) : 0;
    t.etag.clear();
    t.modified.clear();
    t.rangeOk = false;
    h->contentRange.clear();
    h->hasLength = false;
    return bytes;
  }
  const std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    // End of a response's headers: redirects and interim answers are passed over.
    if (t.status >= 200 && !(t.status >= 300 && t.status < 400)) {
      CheckHeaders(t, h->contentRange, h->contentLength, h->hasLength);
      if (!t.refusal.empty()) return 0;  // aborts the transfer at once
    }
    return bytes;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string::npos) return bytes;
  const std::string name = Lower(trimmed.substr(0, colon));
  const std::string value = Trim(trimmed.substr(colon + 1));
  if (name == "content-range") {
    h->contentRange = value;
  } else if (name == "etag") {
    t.etag = value.substr(0, 256);
  } else if (name == "last-modified") {
    t.modified = value.substr(0, 64);
  } else if (name == "content-length") {
    h->hasLength = ParseNumber(value, h->contentLength);
    if (!h->hasLength) h->contentLength = UINT64_MAX;
    h->hasLength = true;
  }
  return bytes;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Only the body of an accepted 206 is kept, and never more than asked: anything else stops
  // the transfer (an error status's body is not needed, a longer body is hostile).
  if (!t->rangeOk) return 0;
  if (bytes > t->length - t->received) {
    t->refusal = "the response body is longer than the range asked (" + std::to_string(t->length) + " bytes)";
    return 0;
  }
  std::memcpy(t->out + t->received, data, bytes);
  t->received += bytes;
  return bytes;
}

bool Retryable(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The outcome of a finished transfer and, unless it succeeded, why.
Outcome Judge(const Transfer& t, CURLcode code, std::string& why) {
  if (!t.refusal.empty()) {
    why = t.refusal;
    return Outcome::kFail;
  }
  if (t.status == 404 || t.status == 410) {
    why = "the object does not exist (HTTP " + std::to_string(t.status) + ")";
    return Outcome::kFail;
  }
  if (t.status == 412) {
    why = "the object changed since it was opened (HTTP 412)";
    return Outcome::kFail;
  }
  if (t.status >= 500) {
    why = "server error (HTTP " + std::to_string(t.status) + ")";
    return Outcome::kRetry;
  }
  if (t.status >= 300 && code == CURLE_OK) {
    why = "HTTP " + std::to_string(t.status);
    return Outcome::kFail;
  }
  if (code == CURLE_OK && t.rangeOk && t.received == t.length) {
    return Outcome::kOk;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    why = "timed out (" + std::string(curl_easy_strerror(code)) + ")";
    return Outcome::kFail;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    why = "refused: a redirect or URL of another scheme (" + std::string(curl_easy_strerror(code)) + ")";
    return Outcome::kFail;
  }
  if (code != CURLE_OK) {
    why = std::string(curl_easy_strerror(code)) + (t.status != 0 ? " (HTTP " + std::to_string(t.status) + ")" : "");
    return Retryable(code) ? Outcome::kRetry : Outcome::kFail;
  }
  why = "the response body is shorter than the range asked (" + std::to_string(t.received) + " of " +
        std::to_string(t.length) + " bytes, HTTP " + std::to_string(t.status) + ")";
  return Outcome::kFail;
}

class QrxUrlSource : public QrxByteSource {
 public:
  QrxUrlSource(const std::string& url, const QrxUrlOptions& options)
      : url_(url), redacted_(QrxRedactUrl(url)), options_(options) {
    GlobalInit();
    scheme_ = Lower(url.substr(0, url.find(':')));
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &QrxUrlSource::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &QrxUrlSource::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~QrxUrlSource() override {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  QrxUrlSource(const QrxUrlSource&) = delete;
  QrxUrlSource& operator=(const QrxUrlSource&) = delete;

  // The first request: the header's block, the size and the ETag.
  bool Open(std::string& error) {
    if (share_ == nullptr) {
      error = "cannot start libcurl";
      return false;
    }
    std::vector<uint8_t> first(kOpenBytes);
    Transfer t;
    t.offset = 0;
    t.length = kOpenBytes;
    t.out = first.data();
    t.opening = true;
    if (!Fetch(t, error)) return false;
    size_ = t.total;
    etag_ = t.etag;
    modified_ = t.modified;
    // A weak validator cannot be matched byte for byte by If-Match; it is still compared.
    ifMatch_ = !etag_.empty() && !StartsWithNoCase(etag_, "w/");
    first.resize(t.length);
    Remember(0, std::move(first));
    return true;
  }

  uint64_t Size() const override { return size_; }
  bool PrefersBatches() const override { return true; }
  bool Identity(QrxSourceInfo& info) const override {
    info.kind = QRX_SOURCE_URL;
    const size_t n = std::min(etag_.size(), sizeof(info.etag) - 1);
    memcpy(info.etag, etag_.data(), n);
    info.etag[n] = '\0';
    return true;
  }

  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    if (buffer == nullptr || offset >= size_) return 0;
    const uint64_t want = std::min<uint64_t>(length, size_ - offset);
    if (FromCache(offset, static_cast<uint8_t*>(buffer), want)) return want;
    QrxByteRange range{offset, static_cast<uint32_t>(std::min<uint64_t>(want, UINT32_MAX)),
                       static_cast<uint8_t*>(buffer)};
    if (!ReadRanges(&range, 1)) return 0;
    // Recent blocks are kept (stored tiles asked again, a tile server's pass-through tiles); the
    // reader keeps pictures and decoded tiles itself.
    if (range.length <= kMaxKeptRead) {
      Remember(offset, std::vector<uint8_t>(range.buffer, range.buffer + range.length));
    }
    return range.length;
  }

  void WillRead(uint64_t offset, uint64_t length) override {
    if (offset >= size_) return;
    length = std::min({length, size_ - offset, options_.cacheBytes});
    if (length == 0 || Cached(offset, length)) return;
    std::vector<uint8_t> bytes(length);
    QrxByteRange range{offset, static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)), bytes.data()};
    bytes.resize(range.length);
    if (ReadRanges(&range, 1)) Remember(offset, std::move(bytes));
  }

  bool ReadRanges(const QrxByteRange* ranges, size_t count) override;
  [[nodiscard]] bool CheckChanged(bool& changed, std::string& error) override;

 private:
  // A run of neighbouring ranges fetched with one request.
  struct Run {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<size_t> members;  // indices into the ranges
    std::vector<uint8_t> bytes;   // the run's body (when it serves several ranges)
    Transfer transfer;
  };

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<QrxUrlSource*>(user)->shareLocks_[static_cast<size_t>(data) % kShareLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<QrxUrlSource*>(user)->shareLocks_[static_cast<size_t>(data) % kShareLocks].unlock();
  }

  // An easy handle of the pool (each keeps its own connection alive), set up for `t`.
  CURL* Take(Transfer& t, HeaderState& headers, curl_slist*& extra) {
    CURL* easy = nullptr;
    {
      std::lock_guard<std::mutex> lock(poolMutex_);
      if (!idle_.empty()) {
        easy = idle_.back();
        idle_.pop_back();
      }
    }
    if (easy == nullptr) {
      easy = curl_easy_init();
      if (easy == nullptr) return nullptr;
    } else {
      curl_easy_reset(easy);
    }
    const std::string range = std::to_string(t.offset) + "-" + std::to_string(t.offset + t.length - 1);
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme_.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
    // A transfer slower than kMinBytesPerSecond over the stall time fails (libcurl counts in whole
    // seconds), and every transfer has a deadline: a server that trickles bytes holds a reader
    // (and the thread that waits on it) for a bounded time only.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kMinBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<uint32_t>(1, (options_.stallTimeoutMs + 999) / 1000)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(QrxUrlTransferDeadlineMs(options_, t.length)));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    extra = nullptr;
    if (!t.opening && ifMatch_) {
      extra = curl_slist_append(nullptr, ("If-Match: " + etag_).c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, extra);
    }
    return easy;
  }

  void Give(CURL* easy) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void Prepare(Transfer& t) const {
    t.expectTotal = size_;
    t.expectEtag = &etag_;
    t.expectModified = &modified_;
    t.status = 0;
    t.rangeOk = false;
    t.received = 0;
    t.refusal.clear();
    t.changed = false;
  }

  // One request with its retries (a reset connection, a 5xx answer), backing off between them.
  bool Fetch(Transfer& t, std::string& error) {
    const uint64_t asked = t.length;
    for (uint32_t attempt = 0;; ++attempt) {
      t.length = asked;
      Prepare(t);
      HeaderState headers;
      headers.transfer = &t;
      curl_slist* extra = nullptr;
      CURL* easy = Take(t, headers, extra);
      if (easy == nullptr) {
        error = "cannot start libcurl";
        return false;
      }
      const CURLcode code = curl_easy_perform(easy);
      curl_slist_free_all(extra);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      Give(easy);
      const Outcome outcome = Judge(t, code, error);
      if (outcome == Outcome::kOk) return true;
      if (outcome == Outcome::kFail || attempt >= options_.retries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(QrxUrlBackoffMs(attempt)));
    }
    Report(t, error);
    return false;
  }

  void Report(const Transfer& t, std::string& error) const {
    error = redacted_ + ": " + error + " (bytes " + std::to_string(t.offset) + "-" +
            std::to_string(t.offset + t.length - 1) + ")";
    QRX_LOG_ERROR("url read failed! %s\n", error.c_str());
  }

  // Runs the transfers of several runs at once, at most `connections` at a time, each on a kept-alive
  // connection of the pool; true when all succeeded. The calling thread takes part.
  bool RunParallel(std::vector<Run>& runs) {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    const auto work = [&] {
      for (size_t i = next++; i < runs.size() && ok; i = next++) {
        std::string why;
        if (!Fetch(runs[i].transfer, why)) ok = false;
      }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min<size_t>(runs.size(), options_.connections) - 1;
    for (size_t i = 0; i < wanted; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads: fewer run at once
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return ok;
  }

  // ---- the byte-range cache: segments by offset, least recently used out first ----
  // No segment lies inside another (a new one drops those it covers), so the segment starting last
  // at or before a position reaches farthest: the one to look in.
  struct Segment {
    std::vector<uint8_t> bytes;
    std::list<uint64_t>::iterator lruPos;  // its place in lru_
  };
  using SegmentMap = std::map<uint64_t, Segment>;

  bool Cached(uint64_t offset, uint64_t length) { return Copy(offset, nullptr, length); }
  bool FromCache(uint64_t offset, uint8_t* out, uint64_t length) { return Copy(offset, out, length); }

  // Copies [offset, offset + length) from the segments covering it (they may join); false when a
  // byte is not kept. With `out` null only tests.
  bool Copy(uint64_t offset, uint8_t* out, uint64_t length) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    uint64_t done = 0;
    while (done < length) {
      const uint64_t at = offset + done;
      auto it = segments_.upper_bound(at);
      if (it == segments_.begin()) return false;
      --it;
      const uint64_t end = it->first + it->second.bytes.size();
      if (at >= end) return false;
      const uint64_t n = std::min(length - done, end - at);
      if (out != nullptr) std::memcpy(out + done, it->second.bytes.data() + (at - it->first), n);
      lru_.splice(lru_.begin(), lru_, it->second.lruPos);
      done += n;
    }
    return true;
  }

  void Remember(uint64_t offset, std::vector<uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > options_.cacheBytes) return;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const uint64_t end = offset + bytes.size();
    // Segments inside the new one (or starting where it starts) are replaced by it.
    for (auto it = segments_.lower_bound(offset); it != segments_.end() && it->first < end;) {
      if (it->first + it->second.bytes.size() > end && it->first != offset) {
        ++it;
        continue;
      }
      Forget(it++);
    }
    // A segment reaching past the new one from before it already holds these bytes.
    auto before = segments_.lower_bound(offset);
    if (before != segments_.begin() && std::prev(before)->first + std::prev(before)->second.bytes.size() >= end) return;
    lru_.push_front(offset);
    cachedBytes_ += bytes.size();
    segments_[offset] = Segment{std::move(bytes), lru_.begin()};
    while (cachedBytes_ > options_.cacheBytes) Forget(segments_.find(lru_.back()));
  }

  void Forget(SegmentMap::iterator it) {
    cachedBytes_ -= it->second.bytes.size();
    lru_.erase(it->second.lruPos);
    segments_.erase(it);
  }

  static constexpr size_t kShareLocks = 8;
  static constexpr size_t kIdleHandles = 32;  // connections kept alive for later reads
  std::string url_;
  std::string redacted_;
  std::string scheme_;
  QrxUrlOptions options_;
  uint64_t size_ = 0;
  std::string etag_;
  std::string modified_;
  bool ifMatch_ = false;
  CURLSH* share_ = nullptr;
  std::mutex shareLocks_[kShareLocks];
  std::mutex poolMutex_;
  std::vector<CURL*> idle_;
  std::mutex cacheMutex_;
  SegmentMap segments_;
  std::list<uint64_t> lru_;  // segment offsets, most recently used first
  uint64_t cachedBytes_ = 0;
};

bool QrxUrlSource::CheckChanged(bool& changed, std::string& error) {
  // The object's first byte, asked as every read is (If-Match where the ETag is strong): the
  // answer's size and validators against those found at opening.
  uint8_t first = 0;
  Transfer t;
  t.offset = 0;
  t.length = 1;
  t.out = &first;
  if (Fetch(t, error)) {
    changed = false;
    return true;
  }
  // A refused precondition, a missing object or an answer of another size or ETag: replaced.
  if (t.changed || t.status == 412 || t.status == 404 || t.status == 410) {
    changed = true;
    return true;
  }
  return false;
}

bool QrxUrlSource::ReadRanges(const QrxByteRange* ranges, size_t count) {
  // Ranges by offset, joined into runs where they touch or lie a small gap apart.
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) {
    order[i] = i;
    if (ranges[i].offset >= size_ || ranges[i].length > size_ - ranges[i].offset || ranges[i].buffer == nullptr) {
      QRX_LOG_ERROR("url read failed! %s: bytes %" PRIu64 "+%u lie past the object's %" PRIu64 " bytes\n",
                    redacted_.c_str(), ranges[i].offset, ranges[i].length, size_);
      return false;
    }
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].offset < ranges[b].offset; });
  std::vector<Run> runs;
  for (size_t i : order) {
    const QrxByteRange& r = ranges[i];
    if (r.length == 0) continue;
    if (!runs.empty()) {
      Run& run = runs.back();
      const uint64_t end = run.offset + run.length;
      const uint64_t newEnd = std::max(end, r.offset + r.length);
      if (r.offset <= end + kCoalesceGap && newEnd - run.offset <= kMaxRunBytes) {
        run.length = newEnd - run.offset;
        run.members.push_back(i);
        continue;
      }
    }
    Run run;
    run.offset = r.offset;
    run.length = r.length;
    run.members.push_back(i);
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    run.transfer.offset = run.offset;
    run.transfer.length = run.length;
    // A run of one range is received straight into its buffer.
    if (run.members.size() == 1) {
      run.transfer.out = ranges[run.members[0]].buffer;
    } else {
      run.bytes.resize(run.length);
      run.transfer.out = run.bytes.data();
    }
  }
  bool ok = true;
  if (runs.size() == 1) {
    std::string why;
    ok = Fetch(runs[0].transfer, why);
  } else if (!runs.empty()) {
    ok = RunParallel(runs);
  }
  if (!ok) return false;
  for (Run& run : runs) {
    if (run.members.size() == 1) continue;
    for (size_t i : run.members) {
      std::memcpy(ranges[i].buffer, run.bytes.data() + (ranges[i].offset - run.offset), ranges[i].length);
    }
  }
  return true;
}

}  // namespace

uint32_t QrxUrlBackoffMs(uint32_t attempt) {
  // A shift of 32 or more would be undefined, and one of 27 already wraps: the cap comes first.
  return attempt >= 7 ? kMaxBackoffMs : std::min(kMaxBackoffMs, kFirstBackoffMs << attempt);
}

uint64_t QrxUrlTransferDeadlineMs(const QrxUrlOptions& options, uint64_t bytes) {
  return uint64_t{options.connectTimeoutMs} + uint64_t{kDeadlineStalls} * options.stallTimeoutMs +
         bytes / kDeadlineBytesPerMs;
}

QrxUrlOptions QrxUrlOptionsOrDefaults(const QrxUrlOptions* options) {
  QrxUrlOptions o{};
  if (options != nullptr) o = *options;
  if (o.connectTimeoutMs == 0) o.connectTimeoutMs = kDefaultConnectMs;
  if (o.stallTimeoutMs == 0) o.stallTimeoutMs = kDefaultStallMs;
  if (o.cacheBytes == 0) o.cacheBytes = kDefaultCacheBytes;
  if (o.retries == 0) o.retries = kDefaultRetries;
  if (o.connections == 0) o.connections = kDefaultConnections;
  return o;
}

bool QrxIsUrl(const std::string& text) {
  return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

std::string QrxRedactUrl(const std::string& url) {
  GlobalInit();
  CURLU* parsed = curl_url();
  std::string out = "(url)";
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host;
      if (curl_url_get(parsed, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += std::string(":") + port;
      if (curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK) out += path;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  curl_url_cleanup(parsed);
  return out;
}

std::unique_ptr<QrxByteSource> QrxOpenUrlSource(const std::string& url, const QrxUrlOptions& options,
                                                std::string& error) {
  if (!QrxIsUrl(url)) {
    error = QrxRedactUrl(url) + ": only http:// and https:// URLs are read";
    return nullptr;
  }
  auto source = std::make_unique<QrxUrlSource>(url, options);
  if (!source->Open(error)) {
    if (error.find("://") == std::string::npos) error = QrxRedactUrl(url) + ": " + error;
    return nullptr;
  }
  return source;
}
