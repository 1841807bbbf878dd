// The URL source against a scripted HTTP server on loopback (so that its parsing of answers runs
// under the sanitizers too): an object served with range requests is read byte for byte, with
// neighbouring ranges in one request and independent ones in parallel; a changed object, hostile
// or broken answers are refused with the reason; URLs are redacted in every message.
#include "kernelsdk/url_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers every request on its own connection with `answer(request)`, then closes it.
class ScriptedServer {
 public:
  // `bytesPerSecond` above 0 sends each reply at that pace (a trickling server).
  explicit ScriptedServer(std::function<std::string(const std::string&)> answer, uint32_t bytesPerSecond = 0)
      : answer_(std::move(answer)), bytesPerSecond_(bytesPerSecond) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (std::thread& t : workers_) t.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] { One(fd); });
    }
  }
  void One(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, buf, sizeof(buf), 0);
      if (got <= 0) break;
      request.append(buf, static_cast<size_t>(got));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const std::string reply = answer_(request);
    // A trickle goes out in pieces every 10 ms; otherwise all at once.
    const size_t piece = bytesPerSecond_ == 0 ? reply.size() : std::max<size_t>(1, bytesPerSecond_ / 100);
    size_t sent = 0;
    while (sent < reply.size() && !stopping_) {
      const ssize_t put = send(fd, reply.data() + sent, std::min(piece, reply.size() - sent), MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
      if (bytesPerSecond_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    close(fd);
  }

  std::function<std::string(const std::string&)> answer_;
  uint32_t bytesPerSecond_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// A value of header `name` in a request ("" when absent).
std::string HeaderOf(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 4;
  return request.substr(begin, request.find("\r\n", begin) - begin);
}

// An object served with range requests (206, Content-Range, ETag; 412 when If-Match differs).
struct RangeObject {
  std::string bytes;
  std::string etag = "\"v1\"";
  std::string operator()(const std::string& request) const {
    const std::string range = HeaderOf(request, "Range");
    const std::string ifMatch = HeaderOf(request, "If-Match");
    if (!ifMatch.empty() && ifMatch != etag) return "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
    uint64_t first = 0, last = 0;
    if (sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first >= bytes.size()) {
      return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
    }
    last = std::min<uint64_t>(last, bytes.size() - 1);
    const std::string body = bytes.substr(first, last - first + 1);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(bytes.size()) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nETag: " + etag + "\r\n\r\n" + body;
  }
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return out;
}

QrxUrlOptions Fast() {
  QrxUrlOptions o{};
  o.connectTimeoutMs = 2000;
  o.stallTimeoutMs = 1000;
  o.retries = 1;
  return QrxUrlOptionsOrDefaults(&o);
}

// Retries wait 50 ms doubling up to 5 s, for any retry count a caller allows (the doubling once
// wrapped at the 27th retry and was undefined from the 32nd).
TEST(UrlSource, RetriesBackOffWithinABound) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 50},    {1, 100},   {6, 3200},    {7, 5000},
                                                 {26, 5000}, {32, 5000}, {UINT32_MAX, 5000}};
  for (const auto& [attempt, ms] : cases) EXPECT_EQ(QrxUrlBackoffMs(attempt), ms) << attempt;
}

TEST(UrlSource, ReadsTheObjectWithNeighboursJoinedAndRunsApart) {  // QRX_THREADED_TEST
  const RangeObject object{Pattern(3 << 20)};
  ScriptedServer server(std::ref(object));
  std::string error;
  std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(server.Url("/a/slide.qrx"), Fast(), error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->Size(), object.bytes.size());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Range"), "bytes=0-65535");
  // Inside the first 64 KiB: kept from the opening, no request.
  std::vector<uint8_t> small(1000);
  ASSERT_EQ(source->ReadAt(5000, small.data(), small.size()), small.size());
  EXPECT_EQ(std::string(small.begin(), small.end()), object.bytes.substr(5000, 1000));
  EXPECT_EQ(server.Requests().size(), 1u);
  // Three neighbours (one a small gap apart) and two runs far apart: three requests.
  const uint64_t offsets[] = {100000, 110000, 125000, 1500000, 2900000};
  const uint32_t lengths[] = {10000, 12000, 3000, 40000, 50000};
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<QrxByteRange> ranges;
  for (size_t i = 0; i < 5; ++i) buffers.emplace_back(lengths[i]);
  // Asked out of order: the source sorts them.
  for (size_t i : {4, 0, 3, 2, 1}) ranges.push_back(QrxByteRange{offsets[i], lengths[i], buffers[i].data()});
  ASSERT_TRUE(source->ReadRanges(ranges.data(), ranges.size()));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(buffers[i].begin(), buffers[i].end()), object.bytes.substr(offsets[i], lengths[i])) << i;
  }
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> asked;
  for (size_t i = 1; i < requests.size(); ++i) {
    asked.push_back(HeaderOf(requests[i], "Range"));
    EXPECT_EQ(HeaderOf(requests[i], "If-Match"), "\"v1\"");
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=100000-127999", "bytes=1500000-1539999", "bytes=2900000-2949999"}));
  // Past the end: refused without a request.
  std::vector<uint8_t> past(10);
  const QrxByteRange beyond{object.bytes.size() - 5, 10, past.data()};
  EXPECT_FALSE(source->ReadRanges(&beyond, 1));
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(UrlSource, KeepsRecentBlocksWithinItsBound) {
  const RangeObject object{Pattern(2 << 20)};
  ScriptedServer server(std::ref(object));
  QrxUrlOptions options = Fast();
  options.cacheBytes = 200000;  // 64 KiB, two blocks of 70000 bytes and one of 20000 are too many
  std::string error;
  std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(server.Url("/s.qrx"), options, error);
  ASSERT_NE(source, nullptr) << error;
  std::vector<uint8_t> buffer(70000);
  // Reads `length` bytes at `offset`, checks them; the requests the server had so far.
  const auto read = [&](uint64_t offset, uint32_t length) {
    EXPECT_EQ(source->ReadAt(offset, buffer.data(), length), length);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), object.bytes.substr(offset, length)) << offset;
    return server.Requests().size();
  };
  EXPECT_EQ(read(500000, 70000), 2u);
  EXPECT_EQ(read(500000, 70000), 2u);  // kept
  EXPECT_EQ(read(510000, 20000), 2u);  // inside a kept block
  EXPECT_EQ(read(560000, 20000), 3u);  // reaches past it
  EXPECT_EQ(read(1000, 1000), 3u);     // the opening's block, now the most recently used
  EXPECT_EQ(read(800000, 70000), 4u);  // past the bound: the least recently used blocks go
  EXPECT_EQ(read(1000, 1000), 4u);
  EXPECT_EQ(read(800000, 70000), 4u);
  EXPECT_EQ(read(500000, 70000), 5u);  // went
}

TEST(UrlSource, ChangedObjectIsRefused) {
  RangeObject object{Pattern(1 << 20)};
  std::mutex objectMutex;  // the server's threads read the object the test changes
  ScriptedServer server([&](const std::string& r) {
    std::lock_guard<std::mutex> lock(objectMutex);
    return object(r);
  });
  const auto change = [&](const std::function<void()>& edit) {
    std::lock_guard<std::mutex> lock(objectMutex);
    edit();
  };
  std::string error;
  std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(server.Url("/s.qrx"), Fast(), error);
  ASSERT_NE(source, nullptr) << error;
  std::vector<uint8_t> buffer(5000);
  ASSERT_EQ(source->ReadAt(200000, buffer.data(), buffer.size()), buffer.size());
  change([&] { object.etag = "\"v2\""; });  // replaced: the server answers If-Match "v1" with 412
  EXPECT_EQ(source->ReadAt(300000, buffer.data(), buffer.size()), 0u);
  // Same ETag (a careless server), other size: Content-Range's total differs.
  change([&] {
    object.etag = "\"v1\"";
    object.bytes += "longer";
  });
  EXPECT_EQ(source->ReadAt(300000, buffer.data(), buffer.size()), 0u);
}

TEST(UrlSource, TellsWhetherTheObjectChanged) {
  struct Case {
    const char* name;
    std::function<void(RangeObject&)> edit;
    bool changed;
  };
  const Case cases[] = {
      {"same object", [](RangeObject&) {}, false},
      {"new ETag (If-Match refused)", [](RangeObject& o) { o.etag = "\"v2\""; }, true},
      {"same ETag, other size", [](RangeObject& o) { o.bytes += "longer"; }, true},
      {"weak ETag now", [](RangeObject& o) { o.etag = "W/\"v1\""; }, true},
  };
  for (const Case& c : cases) {
    RangeObject object{Pattern(200000)};
    std::mutex objectMutex;
    ScriptedServer server([&](const std::string& r) {
      std::lock_guard<std::mutex> lock(objectMutex);
      return object(r);
    });
    std::string error;
    std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(server.Url("/s.qrx"), Fast(), error);
    ASSERT_NE(source, nullptr) << error;
    {
      std::lock_guard<std::mutex> lock(objectMutex);
      c.edit(object);
    }
    bool changed = !c.changed;
    ASSERT_TRUE(source->CheckChanged(changed, error)) << c.name << ": " << error;
    EXPECT_EQ(changed, c.changed) << c.name;
    // One request of one byte.
    ASSERT_EQ(server.Requests().size(), 2u) << c.name;
    EXPECT_EQ(HeaderOf(server.Requests()[1], "Range"), "bytes=0-0") << c.name;
  }
  // A server that answers nothing useful cannot tell: no answer, not "unchanged".
  RangeObject object{Pattern(200000)};
  std::atomic<bool> broken{false};
  ScriptedServer server([&](const std::string& r) {
    return broken ? std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n") : object(r);
  });
  std::string error;
  std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(server.Url("/s.qrx"), Fast(), error);
  ASSERT_NE(source, nullptr) << error;
  broken = true;
  bool changed = false;
  EXPECT_FALSE(source->CheckChanged(changed, error));
  EXPECT_NE(error.find("HTTP 503"), std::string::npos) << error;
}

// A server that trickles its answer: slower than 1 KiB/s it fails after the stall time; faster,
// but too slow for the whole, it fails at the transfer's deadline. Either way long before the
// answer would end.
TEST(UrlSource, TricklingServersFailInBoundedTime) {
  struct Case {
    uint32_t bytesPerSecond;
    double atLeast, atMost;  // seconds the opening may take before it fails
  };
  // Fast(): connect 2 s, stall 1 s: the deadline of the 64 KiB opening is 2 + 4 + 1.024 s.
  const Case cases[] = {{400, 0.9, 4.0}, {4000, 6.9, 12.0}};
  for (const Case& c : cases) {
    const RangeObject object{Pattern(1 << 20)};
    ScriptedServer server(std::ref(object), c.bytesPerSecond);
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(QrxOpenUrlSource(server.Url("/s.qrx"), Fast(), error), nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(seconds, c.atLeast) << c.bytesPerSecond;
    EXPECT_LE(seconds, c.atMost) << c.bytesPerSecond;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
}

struct AnswerCase {
  const char* name;
  std::string reply;
  const char* words;  // in the error
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

class UrlSourceRefuses : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UrlSourceRefuses, TheOpeningAnswer) {
  const AnswerCase& c = GetParam();
  ScriptedServer server([&c](const std::string&) { return c.reply; });
  std::string error;
  EXPECT_EQ(QrxOpenUrlSource(server.Url("/slide.qrx?X-Amz-Signature=s3cr3t"), Fast(), error), nullptr);
  EXPECT_NE(error.find(c.words), std::string::npos) << error;
  EXPECT_NE(error.find("/slide.qrx"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
}

const AnswerCase kAnswers[] = {
    {"WholeObject200", Reply("200 OK", "Content-Length: 1000000\r\n", std::string(70000, 'x')), "HTTP 200"},
    {"NotFound", Reply("404 Not Found", "Content-Length: 9\r\n", "not found"), "HTTP 404"},
    {"OtherRange",
     Reply("206 Partial Content", "Content-Range: bytes 10-65545/100000\r\nContent-Length: 65536\r\n",
           std::string(65536, 'x')),
     "another range"},
    {"GarbledRange",
     Reply("206 Partial Content", "Content-Range: bytes 0-x/100000\r\nContent-Length: 65536\r\n",
           std::string(65536, 'x')),
     "Content-Range"},
    {"TotalBelowRange",
     Reply("206 Partial Content", "Content-Range: bytes 0-65535/10\r\nContent-Length: 65536\r\n",
           std::string(65536, 'x')),
     "Content-Range"},
    {"HugeContentLength",
     Reply("206 Partial Content", "Content-Range: bytes 0-65535/100000\r\nContent-Length: 99999999999999999\r\n",
           std::string(100, 'x')),
     "Content-Length"},
    {"BodyLongerThanRange",
     Reply("206 Partial Content", "Content-Range: bytes 0-65535/100000\r\n", std::string(90000, 'x')), "longer"},
    {"BodyShorterThanRange",
     Reply("206 Partial Content", "Content-Range: bytes 0-65535/100000\r\nContent-Length: 65536\r\n",
           std::string(10, 'x')),
     "bytes 0-65535"},
    {"RedirectToFile", Reply("302 Found", "Location: file:///etc/passwd\r\nContent-Length: 0\r\n", ""), "refused"},
    {"RedirectToOtherScheme", Reply("302 Found", "Location: https://127.0.0.1:9/x\r\nContent-Length: 0\r\n", ""),
     "refused"},
    {"NoStatusLine", "garbage\r\n\r\n", "(bytes 0-65535)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UrlSourceRefuses, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(UrlSource, RedactsCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host.example:8443/b/slide.qrx?sig=1#f", "https://host.example:8443/b/slide.qrx"},
      {"http://host/slide.qrx", "http://host/slide.qrx"},
      {"HTTP://Host/a%20b.qrx?x", "http://Host/a%20b.qrx"},  // the scheme as libcurl gives it
      {"not a url", "(url)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(QrxRedactUrl(url), shown) << url;
  EXPECT_TRUE(QrxIsUrl("HTTPS://x/y"));
  EXPECT_FALSE(QrxIsUrl("ftp://x/y"));
  EXPECT_FALSE(QrxIsUrl("/data/http://x"));
  std::string error;
  EXPECT_EQ(QrxOpenUrlSource("file:///etc/passwd", Fast(), error), nullptr);
  EXPECT_NE(error.find("only http:// and https://"), std::string::npos) << error;
}

}  // namespace
