// qrx serve: a tile server (DeepZoom and IIIF) and a slide viewer for the browser, over the
// HTTP server of cpp-httplib. This file holds the command line and the connection to the HTTP
// library; what is answered lives in serve_routes.cpp.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"
#include "tools/qrx/serve_iiif.h"
#include "tools/qrx/serve_routes.h"
#include "tools/qrx/serve_slides.h"
#include "tools/qrx/web_assets.h"

namespace qrx_tool {

const char kServeUsage[] =
    "usage: qrx serve PATH... [--url-list FILE] [--host 127.0.0.1] [--port 8080] [--threads 64]\n"
    "                 [--cache-mib 256] [--max-open 16] [--allow-origin ORIGIN]\n"
    "                 [--max-decode-mpix 64] [--max-remote 8] [--url-stall-ms 30000]\n"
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
    "  /iiif/NAME/info.json      IIIF Image API 3.0 (level 1); images\n"
    "                            /iiif/NAME/REGION/SIZE/0/default.jpg, at most 4194304\n"
    "                            pixels and 8192 on a side (larger sizes get 400)\n"
    "  /slides/NAME/properties.json   the document of qrx info --json\n"
    "  /slides/NAME/label.jpg, thumbnail.jpg, preview.jpg\n"
    "\n"
    "Tiles that coincide with stored tiles are sent as stored, byte for byte; the others are\n"
    "drawn from the coarsest stored level with at least as many pixels as the answer. Slides\n"
    "open on first use; at most --max-open stay open (the least recently used closes first).\n"
    "In a folder, only regular files inside it with UTF-8 names are served; a file named\n"
    "on the command line must open as a slide. What is left out is named on stderr.\n"
    "\n"
    "  --host ADDRESS    address to listen on (default 127.0.0.1: this machine only, and\n"
    "                    only requests addressed to 127.0.0.1 or localhost; 0.0.0.0 serves\n"
    "                    the network, with no access control)\n"
    "  --port N          port (default 8080; 0 picks a free one)\n"
    "  --threads N       connections served at once (default 64)\n"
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
    "                    tiles and IIIF answers (CORS); by default only this server's own\n"
    "                    pages can, so that no other web site can read slides through a\n"
    "                    browser on this machine\n"
    "  -h, --help\n"
    "\n"
    "Stops on Ctrl-C (SIGINT) or SIGTERM.\n";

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

// Stops the server on SIGINT or SIGTERM: the signals are blocked in every thread and taken by
// one thread with sigwait, where stopping the server is safe.
class StopOnSignal {
 public:
  explicit StopOnSignal(httplib::Server* server) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this, server] {
      int signal = 0;
      sigwait(&signals_, &signal);
      if (signal != 0) server->stop();
    });
  }
  ~StopOnSignal() {
    pthread_kill(waiter_.native_handle(), SIGTERM);  // ends the wait when the server stopped otherwise
    waiter_.join();
  }

 private:
  sigset_t signals_;
  std::thread waiter_;
};

bool IsLoopbackName(std::string host) {
  for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// The host name of a Host header, without its port.
std::string HostName(const std::string& header) {
  if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
  return header.substr(0, header.find(':'));
}

void Reply(const SlideServer& server, const std::string& allowOrigin, const httplib::Request& request,
           httplib::Response* response) {
  HttpAsk ask;
  ask.method = request.method;
  ask.path = request.path;
  ask.host = request.get_header_value("Host");
  ask.ifNoneMatch = request.get_header_value("If-None-Match");
  const HttpAnswer answer = server.Answer(ask);
  response->status = answer.status;
  if (!answer.etag.empty()) response->set_header("ETag", answer.etag);
  if (!answer.cacheControl.empty()) response->set_header("Cache-Control", answer.cacheControl);
  if (!answer.location.empty()) response->set_header("Location", answer.location);
  if (!answer.retryAfter.empty()) response->set_header("Retry-After", answer.retryAfter);
  if (!allowOrigin.empty() && (ask.path.compare(0, 6, "/iiif/") == 0 || ask.path.compare(0, 8, "/slides/") == 0)) {
    response->set_header("Access-Control-Allow-Origin", allowOrigin);
  }
  response->set_header("X-Content-Type-Options", "nosniff");
  if (answer.status != 304) response->set_content(answer.body, answer.contentType.c_str());
}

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
  uint32_t port = 0, threads = 0, cacheMiB = 0, maxOpen = 0;
  if (!OptionU32(kCommand, args, "port", 8080, 0, 65535, &port) ||
      !OptionU32(kCommand, args, "threads", 64, 1, 4096, &threads) ||
      !OptionU32(kCommand, args, "cache-mib", 256, 0, 1u << 20, &cacheMiB) ||
      !OptionU32(kCommand, args, "max-open", 16, 1, 1u << 20, &maxOpen)) {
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
  const std::string allowOrigin = args.Value("allow-origin", "");
  for (const char c : allowOrigin) {  // it goes into a header as given
    if (c < 0x21 || c > 0x7E)
      return UsageError(kCommand, kServeUsage, "--allow-origin must be an origin such as https://host");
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

  httplib::Server http;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_keep_alive_max_count(10000);
  http.set_keep_alive_timeout(5);
  // The library writes the header and the body in separate sends: without TCP_NODELAY, Nagle's
  // rule holds the body until the client's delayed acknowledgement (40 ms per response).
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(1 << 16);  // nothing is uploaded; bounds a request body
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second server on the
  // same port would start silently and share the connections.
  http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const int boundPort =
      port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, static_cast<int>(port)) ? port : -1);
  if (boundPort < 0) {
    PrintError(kCommand, "cannot listen on " + host + ":" + std::to_string(port) +
                             " (in use, or not an address of this machine)");
    return kExitFailure;
  }
  const std::string hostPort =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
  const SlideServer server(&slides, hostPort);
  // A server on loopback answers only requests that name this machine: a web page whose own name
  // is made to resolve to 127.0.0.1 (DNS rebinding) would otherwise read slides as its own.
  const bool loopbackOnly = IsLoopbackName(host);
  http.set_pre_routing_handler(
      [&server, &allowOrigin, loopbackOnly](const httplib::Request& request, httplib::Response& response) {
        if (loopbackOnly && !IsLoopbackName(HostName(request.get_header_value("Host")))) {
          response.status = 403;
          response.set_content("this server answers requests for 127.0.0.1 or localhost only\n",
                               "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        Reply(server, allowOrigin, request, &response);
        return httplib::Server::HandlerResponse::Handled;
      });
  // Other methods: the library reads (and bounds) the body, then this answers.
  auto refuse = [](const httplib::Request&, httplib::Response& response) {
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("only GET and HEAD are answered\n", "text/plain; charset=utf-8");
  };
  http.Post(".*", refuse).Put(".*", refuse).Delete(".*", refuse).Patch(".*", refuse).Options(".*", refuse);

  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server
  StopOnSignal stopper(&http);
  const std::string& first = slides.Names()[0];
  printf("qrx serve: %zu slide%s at http://%s/\n", slides.Names().size(), slides.Names().size() == 1 ? "" : "s",
         hostPort.c_str());
  printf("open http://%s/ in a browser (the first slide: http://%s/view/%s); Ctrl-C stops\n", hostPort.c_str(),
         hostPort.c_str(), PercentEncode(first).c_str());
  fflush(stdout);
  if (!http.listen_after_bind()) {
    PrintError(kCommand, "the server stopped with an error");
    return kExitFailure;
  }
  printf("qrx serve: stopped\n");
  return kExitOk;
}

}  // namespace qrx_tool
