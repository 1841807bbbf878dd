// qrx serve: a tile server (DeepZoom and IIIF) and a slide viewer for the browser, over Debian's
// libmicrohttpd. This file holds the command line and the connection to the HTTP library; what is
// answered lives in serve_routes.cpp, what is read from header values in serve_http.cpp.
//
// Connections are handled by the library's epoll event threads (one per core), so a client that
// is idle or slow costs memory, not a thread. An event thread answers what never waits (pages,
// descriptors, stored tiles sent straight from the slide file); an answer that decodes pixels or
// reads a slide at a URL runs on a bounded pool of workers while its connection is suspended.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"
#include "tools/qrx/serve_http.h"
#include "tools/qrx/serve_iiif.h"
#include "tools/qrx/serve_routes.h"
#include "tools/qrx/serve_slides.h"
#include "tools/qrx/web_assets.h"

namespace qrx_tool {

const char kServeUsage[] =
    "usage: qrx serve PATH... [--url-list FILE] [--host 127.0.0.1] [--port 8080] [--threads N]\n"
    "                 [--cache-mib 256] [--max-open 16] [--allow-origin ORIGIN]\n"
    "                 [--max-decode-mpix 64] [--max-remote 8] [--url-stall-ms 30000]\n"
    "                 [--public-url URL] [--trust-proxy ADDR[,ADDR...]]\n"
    "                 [--max-connections 1024] [--max-per-client 64]\n"
    "                 [--request-timeout 10] [--idle-timeout 30]\n"
    "\n"
    "Serves slides to web browsers and tile clients: every file PATH named, every *.qrx file in\n"
    "each folder PATH named, and every slide at an http:// or https:// URL named (read with range\n"
    "requests: one tile server in front of an object store). In addresses a slide is called by\n"
    "its file name (a URL's last path segment) without the extension (NAME; \"-2\", \"-3\", ...\n"
    "are added where two would clash).\n"
    "\n"
    "  /                         the slides with their thumbnails, labels and facts\n"
    "  /view/NAME                the slide in a viewer (OpenSeadragon, built into qrx)\n"
    "  /slides/NAME.dzi          DeepZoom; tiles /slides/NAME_files/LEVEL/COL_ROW.jpeg\n"
    "  /iiif/NAME/info.json      IIIF Image API 3.0 (every level 2 feature; level 2 is\n"
    "                            claimed with --allow-origin, which it requires); images\n"
    "                            /iiif/NAME/REGION/SIZE/ROTATION/QUALITY.FORMAT (jpg, png;\n"
    "                            color, gray, bitonal; turns by 90 degrees, ! mirrors), at\n"
    "                            most 4194304 pixels and 8192 on a side (larger sizes get 400)\n"
    "  /slides/NAME/properties.json   the document of qrx info --json\n"
    "  /slides/NAME/label.jpg, thumbnail.jpg, preview.jpg\n"
    "  /slides/NAME/z/POS.dzi    the focal plane at position POS of a z-stack: tiles under\n"
    "                            /slides/NAME/z/POS_files/, IIIF under /iiif/NAME/z/POS/\n"
    "\n"
    "Tiles that coincide with stored tiles are sent as stored, byte for byte, straight from the\n"
    "slide file; the others are drawn from the coarsest stored level with at least as many\n"
    "pixels as the answer. Slides open on first use; at most --max-open stay open (the least\n"
    "recently used closes first). Pictures and tiles answer one byte range (206); a Range of\n"
    "several ranges gets the whole picture. In a folder, only regular files inside it with\n"
    "UTF-8 names are served; a file named on the command line must open as a slide. What is\n"
    "left out is named on stderr.\n"
    "\n"
    "  --host ADDRESS    address to listen on (default 127.0.0.1: this machine only, and\n"
    "                    only requests addressed to 127.0.0.1, localhost or the --public-url\n"
    "                    host; 0.0.0.0 or :: serves the network, with no access control)\n"
    "  --port N          port (default 8080; 0 picks a free one)\n"
    "  --threads N       workers for answers that decode pixels or read slides at URLs\n"
    "                    (default: the number of cores, at least 2); connections themselves\n"
    "                    are handled by one event thread per core\n"
    "  --cache-mib N     decoded-tile cache in MiB, shared by the open slides (default 256)\n"
    "  --max-open N      slides kept open at once (default 16)\n"
    "  --url-list FILE   slides at the URLs of FILE, one a line (empty lines and lines\n"
    "                    starting with # are skipped)\n"
    "  --max-decode-mpix N\n"
    "                    source megapixels one computed IIIF or DeepZoom picture may decode\n"
    "                    (default 64); a larger one is refused with 400\n"
    "  --max-remote N    requests using slides at URLs at once (default 8); one more is\n"
    "                    answered 503 with Retry-After, so that local slides keep answering\n"
    "  --url-stall-ms N  a URL transfer slower than 1 KiB/s for this long fails (default\n"
    "                    30000); each transfer also has a deadline of four such times, plus\n"
    "                    the connect time and a second per 64 KiB asked\n"
    "  --allow-origin ORIGIN\n"
    "                    let pages of ORIGIN (e.g. https://viewer.example, or *) read the\n"
    "                    tiles and IIIF answers (CORS, OPTIONS preflights answered); by\n"
    "                    default only this server's own pages can, so that no other web\n"
    "                    site can read slides through a browser on this machine\n"
    "  --public-url URL  the address clients reach this server at, e.g. behind a reverse proxy\n"
    "                    https://lab.example/slides: IIIF ids and redirects use it, and the\n"
    "                    loopback Host check accepts its host\n"
    "  --trust-proxy ADDR[,ADDR...]\n"
    "                    peers (IP addresses) whose Forwarded / X-Forwarded-Host /\n"
    "                    X-Forwarded-Proto headers are believed and whose requests pass the\n"
    "                    Host check (the proxy is the gate); from any other peer those headers\n"
    "                    are ignored\n"
    "  --max-connections N  open connections at most (default 1024; the listen queue matches)\n"
    "  --max-per-client N   open connections from one client address at most (default 64)\n"
    "  --request-timeout S  a request's headers must arrive whole within S seconds of the\n"
    "                    connection's start or of its previous answer, else the connection is\n"
    "                    closed (default 10; bounds clients that send a byte now and then)\n"
    "  --idle-timeout S  a connection with nothing received or sent for S seconds is closed\n"
    "                    (default 30)\n"
    "  -h, --help\n"
    "\n"
    "Stops on Ctrl-C (SIGINT) or SIGTERM, closing the open connections.\n";

namespace {

constexpr const char* kCommand = "serve";

// Appends the URLs of the list file `path` (one a line; empty lines and # comments skipped).
bool ReadUrlList(const std::string& path, std::vector<std::string>* urls, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the URL list " + path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  for (uint32_t number = 1; std::getline(in, line); ++number) {
    const size_t begin = line.find_first_not_of(" \t\r");
    const size_t end = line.find_last_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    const std::string url = line.substr(begin, end - begin + 1);
    if (!IsUrl(url)) {
      *error = path + " line " + std::to_string(number) + ": not an http:// or https:// URL";
      return false;
    }
    urls->push_back(url);
  }
  return true;
}

// ---- the peers whose forwarded headers are believed ----

struct PeerAddress {
  int family = AF_INET;
  unsigned char bytes[16] = {};
};

bool ParseAddressList(const std::string& text, std::vector<PeerAddress>* addresses) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.size() > 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
    PeerAddress address;
    if (inet_pton(AF_INET, item.c_str(), address.bytes) == 1) {
      address.family = AF_INET;
    } else if (inet_pton(AF_INET6, item.c_str(), address.bytes) == 1) {
      address.family = AF_INET6;
    } else {
      return false;
    }
    addresses->push_back(address);
    pos = comma + 1;
  }
  return !addresses->empty();
}

bool PeerIsTrusted(const sockaddr* peer, const std::vector<PeerAddress>& trusted) {
  if (peer == nullptr || trusted.empty()) return false;
  const unsigned char* v4 = nullptr;
  const unsigned char* v6 = nullptr;
  if (peer->sa_family == AF_INET) {
    v4 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
  } else if (peer->sa_family == AF_INET6) {
    v6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(v6, kMapped, 12) == 0) v4 = v6 + 12;  // an IPv4 client of a dual-stack socket
  }
  for (const PeerAddress& address : trusted) {
    if (address.family == AF_INET && v4 != nullptr && memcmp(address.bytes, v4, 4) == 0) return true;
    if (address.family == AF_INET6 && v6 != nullptr && memcmp(address.bytes, v6, 16) == 0) return true;
  }
  return false;
}

// ---- the workers ----

// A request whose answer waits for a worker; its connection is suspended meanwhile. Owned by the
// request (freed when the library reports it completed).
struct Job {
  MHD_Connection* connection = nullptr;
  HttpAsk ask;
  HttpAnswer answer;
  bool done = false;  // set before the worker resumes the connection
};

class WorkerPool {
 public:
  WorkerPool(const SlideServer* server, uint32_t threads) : server_(server) {
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Stop(); }

  // Answers the job on a worker, then resumes its connection. Once the pool stops, a job is
  // answered 503 at once, so that no connection stays suspended.
  void Submit(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        queue_.push_back(job);
        wake_.notify_one();
        return;
      }
    }
    Finish(job, Unavailable());
  }

  // Answers the waiting jobs 503, lets the running ones end, and joins the workers.
  void Stop() {
    std::deque<Job*> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      waiting.swap(queue_);
      wake_.notify_all();
    }
    for (Job* job : waiting) Finish(job, Unavailable());
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static HttpAnswer Unavailable() {
    HttpAnswer answer;
    answer.status = 503;
    answer.body = "the server is stopping\n";
    answer.cacheControl = "no-store";
    return answer;
  }
  static void Finish(Job* job, HttpAnswer answer) {
    job->answer = std::move(answer);
    job->done = true;
    MHD_resume_connection(job->connection);
  }
  void Run() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      Finish(job, server_->Answer(job->ask));
    }
  }

  const SlideServer* server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---- the deadline for a request's headers ----

// The library's connection time-out counts from the last byte received, so a client that sends
// a byte every few seconds would hold its connection for ever. This bounds the whole wait: a
// connection whose next request's headers have not arrived whole within `limit` of its start or
// of its previous answer is shut down (the library then closes it as a client that went away).
// A request being answered (on a worker, or its reply being sent) is not timed here; the
// library's idle time-out covers a client that stops reading.
struct ConnectionState {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  bool inRequest = false;
  bool shut = false;
};

class RequestDeadlines {
 public:
  explicit RequestDeadlines(std::chrono::milliseconds limit) : limit_(limit), watcher_([this] { Watch(); }) {}
  ~RequestDeadlines() { Stop(); }

  ConnectionState* Opened(int fd) {
    auto* state = new ConnectionState;
    state->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    state->deadline = std::chrono::steady_clock::now() + limit_;
    states_.insert(state);
    return state;
  }
  // Called by the library before it closes the socket: the watcher never touches a closed one.
  void Closed(ConnectionState* state) {
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    states_.erase(state);
    delete state;
  }
  void RequestArrived(ConnectionState* state) {
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    state->inRequest = true;
  }
  void RequestEnded(ConnectionState* state) {
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    state->inRequest = false;
    state->deadline = std::chrono::steady_clock::now() + limit_;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      for (ConnectionState* state : states_) {
        if (!state->inRequest && !state->shut && state->fd >= 0 && now >= state->deadline) {
          shutdown(state->fd, SHUT_RDWR);
          state->shut = true;
        }
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<ConnectionState*> states_;
  bool stop_ = false;
  std::thread watcher_;  // last: starts once the rest is built
};

// ---- the connection to the HTTP library ----

struct HttpSide {
  const SlideServer* server = nullptr;
  std::string allowOrigin;
  bool loopbackOnly = true;          // Host must name this machine (or publicHost)
  std::string publicOrigin;          // --public-url without trailing slashes
  std::string publicHost;            // its host
  std::vector<PeerAddress> trusted;  // --trust-proxy
  WorkerPool* pool = nullptr;
  RequestDeadlines* deadlines = nullptr;
};

const char* Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// A header's value with every byte the library kept (a NUL inside it included, which the C
// string of MHD_lookup_connection_value would hide).
std::string RawHeader(MHD_Connection* connection, const char* name) {
  const char* value = nullptr;
  size_t size = 0;
  if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name, strlen(name), &value, &size) != MHD_YES ||
      value == nullptr) {
    return std::string();
  }
  return std::string(value, size);
}

ConnectionState* StateOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

HttpAnswer Plain(int status, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = message + "\n";
  answer.cacheControl = "no-store";
  return answer;
}

// The answer to a CORS preflight (OPTIONS) of a page allowed by --allow-origin: the methods
// served, and the request headers it asked to send (a token list, as given: nothing here acts on
// headers it does not know), for a day.
void AddPreflightHeaders(MHD_Connection* connection, MHD_Response* response) {
  MHD_add_response_header(response, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  const std::string asked = Header(connection, "Access-Control-Request-Headers");
  const bool tokens = asked.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_, ") ==
                      std::string::npos;
  if (!asked.empty() && tokens && asked.size() <= 1024) {
    MHD_add_response_header(response, "Access-Control-Allow-Headers", asked.c_str());
  }
  MHD_add_response_header(response, "Access-Control-Max-Age", "86400");
}

// Queues `answer` (one byte range of it when the request asks one of a picture or tile).
MHD_Result Send(const HttpSide& side, MHD_Connection* connection, const HttpAsk& ask, HttpAnswer* answer) {
  int status = answer->status;
  const bool fromFile = answer->file.fd != nullptr && *answer->file.fd >= 0;
  const uint64_t size = fromFile ? answer->file.length : answer->body.size();
  uint64_t first = 0, length = size;
  std::string contentRange;
  const char* range = Header(connection, "Range");
  const char* ifRange = Header(connection, "If-Range");
  // If-Range with another tag (or a date: these answers carry none) asks for the whole.
  if (status == 200 && answer->byteRanges && *range != '\0' && (*ifRange == '\0' || answer->etag == ifRange)) {
    switch (ParseRange(range, size, &first, &length)) {
      case RangeAsk::kOne:
        status = 206;
        contentRange =
            "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size);
        break;
      case RangeAsk::kUnsatisfiable:
        *answer = Plain(416, "the range lies outside the " + std::to_string(size) + " bytes");
        status = 416;
        contentRange = "bytes */" + std::to_string(size);
        break;
      case RangeAsk::kWhole:
        break;
    }
  }
  MHD_Response* response = nullptr;
  if (status != 416 && fromFile) {
    const int fd = *answer->file.fd;
    *answer->file.fd = -1;  // the library closes it with the response
    response = MHD_create_response_from_fd_at_offset64(length, fd, answer->file.offset + first);
    if (response == nullptr) close(fd);
  } else {
    if (status == 416) first = 0, length = answer->body.size();
    auto* held = new std::string(std::move(answer->body));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        length, held->data() + first, [](void* text) { delete static_cast<std::string*>(text); }, held);
    if (response == nullptr) delete held;
  }
  if (response == nullptr) return MHD_NO;
  if (status != 304 && !answer->contentType.empty()) {
    MHD_add_response_header(response, "Content-Type", answer->contentType.c_str());
  }
  // A fragment carries no tag of the whole and is not kept by caches as the picture.
  if (status != 206 && !answer->etag.empty()) MHD_add_response_header(response, "ETag", answer->etag.c_str());
  const std::string cacheControl = status == 206 ? "no-store" : answer->cacheControl;
  if (!cacheControl.empty()) MHD_add_response_header(response, "Cache-Control", cacheControl.c_str());
  if (!answer->location.empty()) MHD_add_response_header(response, "Location", answer->location.c_str());
  if (!answer->retryAfter.empty()) MHD_add_response_header(response, "Retry-After", answer->retryAfter.c_str());
  if (!contentRange.empty()) MHD_add_response_header(response, "Content-Range", contentRange.c_str());
  if (answer->byteRanges || status == 416) MHD_add_response_header(response, "Accept-Ranges", "bytes");
  if (status == 405 || ask.method == "OPTIONS") MHD_add_response_header(response, "Allow", "GET, HEAD, OPTIONS");
  if (!side.allowOrigin.empty() && (ask.path.compare(0, 6, "/iiif/") == 0 || ask.path.compare(0, 8, "/slides/") == 0)) {
    MHD_add_response_header(response, "Access-Control-Allow-Origin", side.allowOrigin.c_str());
    if (ask.method == "OPTIONS") AddPreflightHeaders(connection, response);
  }
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(status), response);
  MHD_destroy_response(response);
  return queued;
}

// Called by the library when a request's headers are in (first call), for each piece of a body,
// once the request is whole (upload size 0), and again after a suspended connection is resumed.
// An answer queued at the first call makes the library close the connection after it (it will
// not read what may follow), so refusals are queued there and every other answer once the request
// is whole, keeping the connection alive.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** requestContext) {
  const HttpSide& side = *static_cast<const HttpSide*>(cls);
  Job* job = static_cast<Job*>(*requestContext);
  const std::string hostValue = RawHeader(connection, "Host");
  std::string host;
  const bool hostParsed = ParseHostHeader(hostValue, &host);
  const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const bool fromProxy = peer != nullptr && PeerIsTrusted(peer->client_addr, side.trusted);
  if (job == nullptr) {
    side.deadlines->RequestArrived(StateOf(connection));
    HttpAsk ask;
    ask.path = url;
    // A server on loopback answers only requests that name this machine (or its public address):
    // a web page whose own name is made to resolve to 127.0.0.1 (DNS rebinding) would otherwise
    // read slides as its own. The Host value is judged as sent, never decoded.
    if (side.loopbackOnly && !fromProxy &&
        !(hostParsed && (IsLoopbackHost(host) || (!side.publicHost.empty() && host == side.publicHost)))) {
      HttpAnswer refused = Plain(403, "this server answers requests for 127.0.0.1 or localhost only");
      return Send(side, connection, ask, &refused);
    }
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 && strcmp(method, "OPTIONS") != 0) {
      HttpAnswer refused = Plain(405, "only GET, HEAD and OPTIONS are answered");
      return Send(side, connection, ask, &refused);
    }
    if ((*Header(connection, "Content-Length") != '\0' && strcmp(Header(connection, "Content-Length"), "0") != 0) ||
        *Header(connection, "Transfer-Encoding") != '\0') {
      HttpAnswer refused = Plain(413, "a GET or HEAD request carries no body");
      return Send(side, connection, ask, &refused);
    }
    job = new Job;
    job->connection = connection;
    *requestContext = job;
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // nothing is uploaded here (a body was refused above)
    *uploadSize = 0;
    return MHD_YES;
  }
  if (job->done) return Send(side, connection, job->ask, &job->answer);
  HttpAsk ask;
  ask.method = method;
  ask.path = url;
  if (ask.method == "OPTIONS") {  // what may be asked, and a CORS preflight's answer (Send)
    HttpAnswer options = Plain(204, "");
    options.body.clear();
    options.contentType.clear();
    return Send(side, connection, ask, &options);
  }
  if (hostParsed) ask.host = hostValue;
  ask.ifNoneMatch = Header(connection, "If-None-Match");
  ask.accept = Header(connection, "Accept");
  ask.cors = !side.allowOrigin.empty();
  if (!side.publicOrigin.empty()) {
    ask.origin = side.publicOrigin;
  } else if (fromProxy) {
    ask.origin = ForwardedOrigin(Header(connection, "Forwarded"), Header(connection, "X-Forwarded-Host"),
                                 Header(connection, "X-Forwarded-Proto"), hostValue);
  }
  ask.inlineOnly = true;
  ask.fileRanges = true;
  HttpAnswer answer = side.server->Answer(ask);
  if (!answer.deferred) return Send(side, connection, ask, &answer);
  job->ask = std::move(ask);
  job->ask.inlineOnly = false;
  MHD_suspend_connection(connection);
  side.pool->Submit(job);
  return MHD_YES;
}

void OnCompleted(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode) {
  delete static_cast<Job*>(*requestContext);
  *requestContext = nullptr;
  static_cast<const HttpSide*>(cls)->deadlines->RequestEnded(StateOf(connection));
}

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  RequestDeadlines* deadlines = static_cast<const HttpSide*>(cls)->deadlines;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    if (fd >= 0) {
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    }
    *socketContext = deadlines->Opened(fd);
  } else {
    deadlines->Closed(static_cast<ConnectionState*>(*socketContext));
    *socketContext = nullptr;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes the path in place, as the library would, except %00: a NUL would cut the path
// short ("/%00" read as "/"), so it stays as written and names nothing. Malformed escapes stay too.
size_t Unescape(void*, MHD_Connection*, char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
      const int value = HexValue(in[1]) * 16 + HexValue(in[2]);
      if (value != 0) {
        *out++ = static_cast<char>(value);
        in += 3;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

// A listening socket on host:port (SO_REUSEADDR only: with SO_REUSEPORT a second server on the
// same port would start silently and share the connections). -1 when none can be made.
int Listen(const std::string& host, uint32_t port, int backlog, uint32_t* boundPort) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage bound = {};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  *boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

bool IsAnyAddress(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

}  // namespace

int RunServe(int argc, char** argv) {
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0,
                  {{"host", 0, true},
                   {"port", 'p', true},
                   {"threads", 0, true},
                   {"cache-mib", 0, true},
                   {"max-open", 0, true},
                   {"allow-origin", 0, true},
                   {"url-list", 0, true},
                   {"max-decode-mpix", 0, true},
                   {"max-remote", 0, true},
                   {"url-stall-ms", 0, true},
                   {"public-url", 0, true},
                   {"trust-proxy", 0, true},
                   {"max-connections", 0, true},
                   {"max-per-client", 0, true},
                   {"request-timeout", 0, true},
                   {"idle-timeout", 0, true},
                   {"help", 'h', false}},
                  &error)) {
    return UsageError(kCommand, kServeUsage, error);
  }
  if (args.Has("help")) return PrintUsage(kServeUsage);
  std::vector<std::string> sources = args.Positional();
  if (args.Has("url-list") && !ReadUrlList(args.Value("url-list", ""), &sources, &error)) {
    return UsageError(kCommand, kServeUsage, error);
  }
  if (sources.empty()) return UsageError(kCommand, kServeUsage, "expected at least one PATH");
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  uint32_t port = 0, threads = 0, cacheMiB = 0, maxOpen = 0, maxConnections = 0, maxPerClient = 0;
  uint32_t requestTimeout = 0, idleTimeout = 0;
  if (!OptionU32(kCommand, args, "port", 8080, 0, 65535, &port) ||
      !OptionU32(kCommand, args, "threads", std::max(2u, cores), 1, 4096, &threads) ||
      !OptionU32(kCommand, args, "cache-mib", 256, 0, 1u << 20, &cacheMiB) ||
      !OptionU32(kCommand, args, "max-open", 16, 1, 1u << 20, &maxOpen) ||
      !OptionU32(kCommand, args, "max-connections", 1024, 1, 1u << 20, &maxConnections) ||
      !OptionU32(kCommand, args, "max-per-client", 64, 1, 1u << 20, &maxPerClient) ||
      !OptionU32(kCommand, args, "request-timeout", 10, 1, 3600, &requestTimeout) ||
      !OptionU32(kCommand, args, "idle-timeout", 30, 1, 3600, &idleTimeout)) {
    return kExitUsage;
  }
  ServeLimits limits;
  uint32_t maxDecodeMpix = 0, maxRemote = 0, urlStallMs = 0;
  if (!OptionU32(kCommand, args, "max-decode-mpix", 64, 1, 1u << 20, &maxDecodeMpix) ||
      !OptionU32(kCommand, args, "max-remote", 8, 1, 4096, &maxRemote) ||
      !OptionU32(kCommand, args, "url-stall-ms", 30000, 1000, 3600000, &urlStallMs)) {
    return kExitUsage;
  }
  limits.maxDecodePixels = uint64_t{maxDecodeMpix} * 1000000;
  limits.maxRemote = maxRemote;
  limits.urlStallMs = urlStallMs;
  const std::string host = args.Value("host", "127.0.0.1");
  HttpSide side;
  side.allowOrigin = args.Value("allow-origin", "");
  for (const char c : side.allowOrigin) {  // it goes into a header as given
    if (c < 0x21 || c > 0x7E)
      return UsageError(kCommand, kServeUsage, "--allow-origin must be an origin such as https://host");
  }
  if (args.Has("public-url") && !ParsePublicUrl(args.Value("public-url", ""), &side.publicOrigin, &side.publicHost)) {
    return UsageError(kCommand, kServeUsage,
                      "--public-url must be an http:// or https:// URL such as https://lab.example/slides");
  }
  if (args.Has("trust-proxy") && !ParseAddressList(args.Value("trust-proxy", ""), &side.trusted)) {
    return UsageError(kCommand, kServeUsage, "--trust-proxy must list IP addresses, such as 127.0.0.1,::1");
  }

  SlideSet slides(maxOpen, static_cast<uint64_t>(cacheMiB) << 20, limits);
  const std::vector<std::string> reserved = SlideServer::ReservedNames();
  for (const std::string& path : sources) {
    std::vector<std::string> files, warnings;
    const bool collected = SlideSet::Collect(path, &files, &warnings, &error);
    for (const std::string& warning : warnings) PrintError(kCommand, "warning: " + warning);
    if (!collected) {
      PrintError(kCommand, error);
      return kExitFailure;
    }
    for (const std::string& file : files) slides.Add(file, reserved);
  }
  if (slides.Names().empty()) {
    PrintError(kCommand, "no slide files found (a folder is searched for *.qrx)");
    return kExitFailure;
  }

  // The listen queue holds what the connection limit will take.
  uint32_t boundPort = 0;
  const int listener = Listen(host, port, static_cast<int>(std::min<uint32_t>(maxConnections, 65535)), &boundPort);
  if (listener < 0) {
    PrintError(kCommand, "cannot listen on " + host + ":" + std::to_string(port) +
                             " (in use, or not an address of this machine)");
    return kExitFailure;
  }
  // The address to open: a server on every address is reached from here at 127.0.0.1.
  const std::string shownHost = IsAnyAddress(host) ? "127.0.0.1" : host;
  const std::string hostPort =
      (shownHost.find(':') != std::string::npos && shownHost[0] != '[' ? "[" + shownHost + "]" : shownHost) + ":" +
      std::to_string(boundPort);
  const SlideServer server(&slides, hostPort);
  side.server = &server;
  side.loopbackOnly = IsLoopbackHost(shownHost == "::1" ? "[::1]" : shownHost) && !IsAnyAddress(host);

  // SIGINT and SIGTERM are blocked in every thread (the workers, the library's event threads and
  // the deadline watcher inherit the mask) and taken by this one with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server

  WorkerPool pool(&server, threads);
  RequestDeadlines deadlines{std::chrono::seconds(requestTimeout)};
  side.pool = &pool;
  side.deadlines = &deadlines;
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO, 0, nullptr, nullptr,
      &OnRequest, &side, MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned int>(cores), MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(maxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(maxPerClient), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(idleTimeout), MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &side, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, &side,
      MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    close(listener);
    pool.Stop();
    PrintError(kCommand, "the HTTP server could not start");
    return kExitFailure;
  }

  const std::string& first = slides.Names()[0];
  const std::string open = side.publicOrigin.empty() ? "http://" + hostPort : side.publicOrigin;
  if (IsAnyAddress(host)) {
    printf("qrx serve: %zu slide%s, listening on every address of this machine, port %u: http://%s/\n",
           slides.Names().size(), slides.Names().size() == 1 ? "" : "s", boundPort, hostPort.c_str());
  } else {
    printf("qrx serve: %zu slide%s at http://%s/\n", slides.Names().size(), slides.Names().size() == 1 ? "" : "s",
           hostPort.c_str());
  }
  printf("open %s/ in a browser (the first slide: %s/view/%s); Ctrl-C stops\n", open.c_str(), open.c_str(),
         PercentEncode(first).c_str());
  fflush(stdout);
  int taken = 0;
  while (sigwait(&stopSignals, &taken) != 0) {
  }
  // The suspended connections are resumed first (the library may only stop without them); then
  // the library closes every connection, slow clients' among them.
  pool.Stop();
  MHD_stop_daemon(daemon);
  deadlines.Stop();
  printf("qrx serve: stopped\n");
  return kExitOk;
}

}  // namespace qrx_tool
