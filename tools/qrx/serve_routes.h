// What `qrx serve` answers: one row per route in a table, each a handler from a request (method,
// decoded path, a few headers) to an answer (status, type, body, caching headers). No HTTP
// parsing here; cmd_serve.cpp connects this to the HTTP library.
//
//   /                                    the slide list page (web/serve/slides.html)
//   /slides.json                         the slide names with their file sizes
//   /web/FILE, /view/FILE                the viewer's and the list's files, built into the program
//   /view/NAME                           the viewer page for one slide
//   /slides/NAME.dzi                     DeepZoom descriptor
//   /slides/NAME_files/LEVEL/COL_ROW.jpeg   DeepZoom tile
//   /slides/NAME/properties.json         the document of `qrx info --json`
//   /slides/NAME/label.jpg, thumbnail.jpg, preview.jpg   the attached pictures as stored
//   /iiif/NAME/info.json                 IIIF Image API 3.0 description (/iiif/NAME redirects)
//   /iiif/NAME/REGION/SIZE/ROTATION/QUALITY.FORMAT        IIIF image request
//   /slides/NAME/z/POSITION.dzi, /slides/NAME/z/POSITION_files/LEVEL/COL_ROW.jpeg,
//   /iiif/NAME/z/POSITION/...            the same for the focal plane at POSITION (plane 0 is the
//                                        slide's own; the viewer's slide block lists the planes)
#ifndef QRX_TOOLS_QRX_SERVE_ROUTES_H
#define QRX_TOOLS_QRX_SERVE_ROUTES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qrx/serve_slides.h"

namespace qrx_tool {

struct HttpAsk {
  std::string method;       // GET or HEAD
  std::string path;         // percent-decoded, without the query
  std::string host;         // the Host header, for absolute URIs (IIIF ids)
  std::string ifNoneMatch;  // the If-None-Match header
  std::string accept;       // the Accept header (info.json's media type)
  // The HTTP side sends CORS headers on IIIF answers (--allow-origin): info.json's claim rests on it.
  bool cors = false;
  // The address clients reach this server at ("https://lab.example/qrx", no trailing slash), when
  // the HTTP side knows it (--public-url, or the forwarded headers of a trusted proxy); empty:
  // "http://" and `host`.
  std::string origin;
  // Answered on one of the HTTP side's event threads, which must never wait: a route that would
  // decode pixels or read a slide at a URL answers `deferred` instead, and is asked again on a
  // worker with inlineOnly false.
  bool inlineOnly = false;
  // The HTTP side sends FileRange answers: stored tiles of local slides then come as a range of
  // the slide file instead of a body.
  bool fileRanges = false;
};

// Bytes of a file that the HTTP side sends straight from the file (sendfile), in place of a body.
struct FileRange {
  // The open descriptor, owned: closed with the last copy of the answer unless the HTTP side
  // takes it (sets it to -1). Null for an answer with a body.
  std::shared_ptr<int> fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  FileRange file;            // when file.fd is set: the body's bytes, sent from the file
  std::string etag;          // with its quotes; empty for none
  std::string cacheControl;  // empty for none
  std::string location;      // redirects
  std::string retryAfter;    // seconds, with 503
  bool byteRanges = false;   // a picture or tile: one byte range of it may be asked (Range)
  bool deferred = false;     // inlineOnly asked, and this answer needs a worker (nothing else is set)
};

class SlideServer {
 public:
  // `fallbackHost` ("127.0.0.1:8080") names the server when a request's Host header is unusable.
  SlideServer(SlideSet* slides, std::string fallbackHost);

  HttpAnswer Answer(const HttpAsk& ask) const;

  // Names no slide may take: the first segments of the viewer's own files under /view/.
  static std::vector<std::string> ReservedNames();

 private:
  using Segments = std::vector<std::string>;
  HttpAnswer Home(const HttpAsk& ask, const Segments& s) const;
  HttpAnswer SlideList(const HttpAsk& ask, const Segments& s) const;
  HttpAnswer WebFile(const HttpAsk& ask, const Segments& s) const;
  HttpAnswer View(const HttpAsk& ask, const Segments& s) const;
  HttpAnswer Slides(const HttpAsk& ask, const Segments& s) const;
  HttpAnswer Iiif(const HttpAsk& ask, const Segments& s) const;

  // Each of a focal plane `plane` (0: the slide's own).
  HttpAnswer DeepZoomDescriptorAnswer(const HttpAsk& ask, const std::string& name, uint32_t plane = 0) const;
  HttpAnswer DeepZoomTileAnswer(const HttpAsk& ask, const std::string& name, const std::string& levelText,
                                const std::string& tileText, uint32_t plane = 0) const;
  HttpAnswer SlideFile(const HttpAsk& ask, const std::string& name, const std::string& file) const;
  HttpAnswer IiifImage(const HttpAsk& ask, const Segments& s, uint32_t plane = 0) const;
  std::string Origin(const HttpAsk& ask) const;
  // True when `ask` must not wait and slide `name` is read over the network.
  bool MustWait(const HttpAsk& ask, const std::string& name) const { return ask.inlineOnly && slides_->IsRemote(name); }

  SlideSet* slides_;
  std::string fallbackHost_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_ROUTES_H
