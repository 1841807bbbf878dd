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
#ifndef QRX_TOOLS_QRX_SERVE_ROUTES_H
#define QRX_TOOLS_QRX_SERVE_ROUTES_H

#include <string>
#include <vector>

#include "tools/qrx/serve_slides.h"

namespace qrx_tool {

struct HttpAsk {
  std::string method;       // GET or HEAD
  std::string path;         // percent-decoded, without the query
  std::string host;         // the Host header, for absolute URIs (IIIF ids)
  std::string ifNoneMatch;  // the If-None-Match header
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string etag;          // with its quotes; empty for none
  std::string cacheControl;  // empty for none
  std::string location;      // redirects
  std::string retryAfter;    // seconds, with 503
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

  HttpAnswer DeepZoomDescriptorAnswer(const HttpAsk& ask, const std::string& name) const;
  HttpAnswer DeepZoomTileAnswer(const HttpAsk& ask, const std::string& name, const std::string& levelText,
                                const std::string& tileText) const;
  HttpAnswer SlideFile(const HttpAsk& ask, const std::string& name, const std::string& file) const;
  HttpAnswer IiifImage(const HttpAsk& ask, const Segments& s) const;
  std::string Origin(const HttpAsk& ask) const;

  SlideSet* slides_;
  std::string fallbackHost_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_ROUTES_H
