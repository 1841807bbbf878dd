#include "tools/qrx/serve_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <set>

#include "tools/qrx/cli.h"
#include "tools/qrx/deepzoom.h"
#include "tools/qrx/report.h"
#include "tools/qrx/serve_draw.h"
#include "tools/qrx/serve_iiif.h"
#include "tools/qrx/web_assets.h"

namespace qrx_tool {

namespace {

// Tiles and pictures of one version of a file never change: a day in caches, and a new file
// version gets new tags. Documents are checked again on every use (cheap with their tags).
constexpr const char kCacheImmutable[] = "public, max-age=86400";
constexpr const char kCacheRevalidate[] = "no-cache";

HttpAnswer Text(int status, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = message + "\n";
  answer.cacheControl = "no-store";
  return answer;
}

// 64-bit FNV-1a: entity tags only need to differ between different contents.
uint64_t Fnv1a(const std::string& text, uint64_t hash = 1469598103934665603ull) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string Hex(uint64_t value) {
  char text[20];
  snprintf(text, sizeof(text), "%016" PRIx64, value);
  return text;
}

// The tag of a thing made from one version of a slide file by this version of the program.
std::string SlideTag(const OpenedSlide& slide, const std::string& what) {
  return "\"" + Hex(Fnv1a(what, Fnv1a(slide.VersionTag() + "/" + QrxGetVersion()))) + "\"";
}

// True when If-None-Match names `etag` (or is "*"); weak tags compare equal to strong ones, as
// the weak comparison of GET asks.
bool Matches(const std::string& ifNoneMatch, const std::string& etag) {
  if (ifNoneMatch.empty() || etag.empty()) return false;
  const std::string bare = etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
  size_t pos = 0;
  while (pos < ifNoneMatch.size()) {
    size_t comma = ifNoneMatch.find(',', pos);
    if (comma == std::string::npos) comma = ifNoneMatch.size();
    std::string item = ifNoneMatch.substr(pos, comma - pos);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    if (item.compare(0, 2, "W/") == 0) item = item.substr(2);
    if (item == "*" || item == bare) return true;
    pos = comma + 1;
  }
  return false;
}

// The answer for `etag`: 304 when the client holds it already, else null (make the body).
bool NotModified(const HttpAsk& ask, const std::string& etag, const char* cacheControl, HttpAnswer* answer) {
  answer->etag = etag;
  answer->cacheControl = cacheControl;
  if (!Matches(ask.ifNoneMatch, etag)) return false;
  answer->status = 304;
  answer->contentType.clear();
  return true;
}

// A document whose tag is its content's hash (weak: the HTTP library may compress it).
HttpAnswer Document(const HttpAsk& ask, const char* contentType, std::string body) {
  HttpAnswer answer;
  if (NotModified(ask, "W/\"" + Hex(Fnv1a(body)) + "\"", kCacheRevalidate, &answer)) return answer;
  answer.contentType = contentType;
  answer.body = std::move(body);
  return answer;
}

HttpAnswer Jpeg(const std::vector<uint8_t>& bytes, HttpAnswer answer) {
  answer.contentType = "image/jpeg";
  answer.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  answer.byteRanges = true;
  return answer;
}

// The answer of a route that would wait (decode, or read a slide at a URL) when asked inline.
HttpAnswer Deferred() {
  HttpAnswer answer;
  answer.deferred = true;
  return answer;
}

// True when `head` (the first bytes of a stream) walks as a JPEG header: SOI, then marker segments
// whose lengths stay inside `head`, a frame header with a size, up to the scan header. A few dozen
// bytes read, nothing decoded and no table weighed: the check a tile sent straight from the file
// passes. False also when the header is longer than `head`: the tile is then read whole instead.
bool JpegHeaderWalks(const uint8_t* head, size_t size) {
  if (size < 4 || head[0] != 0xFF || head[1] != 0xD8) return false;
  bool frame = false;
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (head[pos] != 0xFF) return false;
    const uint8_t marker = head[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) return false;
    const size_t length = (size_t{head[pos + 2]} << 8) | head[pos + 3];
    if (length < 2 || pos + 2 + length > size) return false;
    if (marker == 0xDA) return frame && length >= 8;
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (length < 11) return false;
      const uint32_t height = (uint32_t{head[pos + 5]} << 8) | head[pos + 6];
      const uint32_t width = (uint32_t{head[pos + 7]} << 8) | head[pos + 8];
      if (width == 0 || height == 0) return false;
      frame = true;
    }
    pos += 2 + length;
  }
  return false;
}

// Stored tiles up to this size are read into the answer, so that the HTTP side sends the header
// and the tile in one write; larger ones are sent from the file. The library sends a file
// answer's header in a packet of its own before the sendfile, and for a tile of a few tens of KiB
// that extra packet (and the descriptor copy and close) cost more processor time per answer than
// copying the tile once: measured with wrk on 17 KiB tiles, 28-31 against 35-43 us per answer.
constexpr uint64_t kTileInOneWrite = 64 * 1024;

// Fills `answer` with the stored tile `record` straight from the slide's file, from the descriptor
// the slide keeps on the version its reader opened: read into the body when small, else as a
// range of the file that the HTTP side sends without copying it through this process (from a
// copy of the descriptor, which the HTTP side closes with the answer). Only when the entry holds
// bytes inside the file that begin with a JPEG header that walks (JpegHeaderWalks: no decode).
// False otherwise, and the tile is then read through the reader, which names whatever is wrong
// with it (an entry of 0 bytes among them).
bool StoredTileFromFile(const OpenedSlide& slide, const QrxTileRecord& record, HttpAnswer* answer) {
  const int fd = slide.TileFd();
  const uint64_t fileBytes = slide.Version().bytes;
  if (fd < 0 || record.bytes == 0 || record.offset > fileBytes || record.bytes > fileBytes - record.offset) {
    return false;
  }
  const off_t offset = static_cast<off_t>(record.offset);
  const size_t headBytes = std::min<size_t>(4096, record.bytes);
  if (record.bytes <= kTileInOneWrite) {
    std::string bytes(record.bytes, '\0');
    if (pread(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()) ||
        !JpegHeaderWalks(reinterpret_cast<const uint8_t*>(bytes.data()), headBytes)) {
      return false;
    }
    answer->body = std::move(bytes);
  } else {
    uint8_t head[4096];
    if (pread(fd, head, headBytes, offset) != static_cast<ssize_t>(headBytes) || !JpegHeaderWalks(head, headBytes)) {
      return false;
    }
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    answer->file.fd = std::shared_ptr<int>(new int(copy), [](int* held) {
      if (*held >= 0) close(*held);
      delete held;
    });
    answer->file.offset = record.offset;
    answer->file.length = record.bytes;
  }
  answer->contentType = "image/jpeg";
  answer->byteRanges = true;
  return true;
}

// The stored tile an IIIF request asks for exactly (its region and size are one stored tile of a
// level with a whole downsample), as DrawIiif finds it.
const QrxTileRecord* ExactStoredTile(const OpenedSlide& slide, const IiifRequest& request) {
  if (!request.PlainColorJpeg()) return nullptr;
  const Rect& r = request.region;
  for (uint32_t level = 0; level < slide.Levels().size(); ++level) {
    const uint64_t d = slide.WholeDownsample(level);
    if (d == 0 || r.x % d != 0 || r.y % d != 0) continue;
    if (QrxCeilDiv(r.w, d) != request.width || QrxCeilDiv(r.h, d) != request.height) continue;
    const QrxTileRecord* record = slide.StoredTile(level, static_cast<uint32_t>(r.x / d),
                                                   static_cast<uint32_t>(r.y / d), request.width, request.height);
    if (record != nullptr) return record;
  }
  return nullptr;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      parts.emplace_back();
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

HttpAnswer LookupFailure(const SlideLookup& lookup) {
  HttpAnswer answer = Text(lookup.status, lookup.error);
  if (lookup.status == 503) answer.retryAfter = "1";
  return answer;
}

// The viewer's slide block for a served slide (web/viewer.js), with what the server adds for
// web/serve/panel.js: where the facts and the label are, and the regions of interest.
std::string ServedSlideJson(const std::string& name, const OpenedSlide& slide) {
  const std::string base = "/slides/" + PercentEncode(name);
  ViewerSlide viewer;
  viewer.name = name;
  if (slide.DeepZoom() != nullptr) {
    const DeepZoomGeometry& geometry = slide.DeepZoom()->Geometry();
    viewer.tilesUrl = base + "_files/";
    viewer.tileSize = geometry.TileSize();
    viewer.width = geometry.Width();
    viewer.height = geometry.Height();
  }
  viewer.magnification = slide.Config().scanRatio;
  viewer.mpp = slide.Config().mpp;
  std::string json = ViewerSlideJson(viewer);
  json.pop_back();  // the closing brace
  json += ", \"dzi\": " + JsonQuote(base + ".dzi") + ", \"properties\": " + JsonQuote(base + "/properties.json") +
          ", \"label\": " + JsonQuote(base + "/label.jpg") + ", \"regions\": [";
  for (size_t i = 0; i < slide.Regions().size(); ++i) {
    const RoiInfo& r = slide.Regions()[i];
    json += (i == 0 ? "[" : ", [") + std::to_string(r.startX) + ", " + std::to_string(r.startY) + ", " +
            std::to_string(r.width) + ", " + std::to_string(r.height) + "]";
  }
  // The focal planes by position, each with its DeepZoom addresses (plane 0's are the slide's own).
  json += "], \"planes\": [";
  for (size_t i = 0; i < slide.Planes().size(); ++i) {
    const QrxFocalPlane& p = slide.Planes()[i];
    const std::string planeBase = p.position == 0 ? base : base + "/z/" + std::to_string(p.position);
    json += std::string(i == 0 ? "" : ", ") + "{\"position\": " + std::to_string(p.position) +
            ", \"distance_um\": " + (std::isfinite(p.distanceUm) ? FloatText(p.distanceUm) : "null") +
            ", \"dzi\": " + JsonQuote(planeBase + ".dzi") + ", \"tilesUrl\": " + JsonQuote(planeBase + "_files/") + "}";
  }
  return json + "]}";
}

// The focal plane a plane address names (/slides/NAME/z/POSITION..., /iiif/NAME/z/POSITION/...).
bool ParsePlane(const std::string& text, uint32_t* plane) { return ParseU32(text, 0, UINT32_MAX, plane); }

// Hosts taken as given in absolute URIs: names, IPv4 and bracketed IPv6 with a port; anything
// else is replaced by the server's own address.
bool PlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    if (isalnum(c) == 0 && strchr("-.:[]", c) == nullptr) return false;
  }
  return true;
}

// The media type of info.json: JSON-LD with the IIIF context, unless the request's Accept header
// names plain JSON and neither JSON-LD nor a wildcard (content negotiation, as the image API asks).
const char* IiifInfoType(const std::string& accept) {
  std::string lower;
  for (const char c : accept) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const bool linked = lower.empty() || lower.find("application/ld+json") != std::string::npos ||
                      lower.find("*/*") != std::string::npos || lower.find("application/*") != std::string::npos;
  if (!linked && lower.find("application/json") != std::string::npos) return "application/json";
  return "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"";
}

}  // namespace

SlideServer::SlideServer(SlideSet* slides, std::string fallbackHost)
    : slides_(slides), fallbackHost_(std::move(fallbackHost)) {
  BoundDrawingMemory();
}

std::vector<std::string> SlideServer::ReservedNames() {
  std::set<std::string> names;
  for (size_t i = 0; i < kEmbeddedWebFileCount; ++i) {
    const std::string path = kEmbeddedWebFiles[i].path;
    names.insert(path.substr(0, path.find('/')));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::string SlideServer::Origin(const HttpAsk& ask) const {
  if (!ask.origin.empty()) return ask.origin;
  return "http://" + (PlainHost(ask.host) ? ask.host : fallbackHost_);
}

// ---- the route table ----

HttpAnswer SlideServer::Answer(const HttpAsk& ask) const {
  if (ask.method != "GET" && ask.method != "HEAD") return Text(405, "only GET and HEAD are answered");
  if (ask.path.empty() || ask.path[0] != '/') return Text(400, "the path must start with /");
  if (ask.path.find('\0') != std::string::npos) return Text(400, "the path holds a NUL byte");
  struct Route {
    const char* first;  // the first path segment
    size_t minSegments, maxSegments;
    HttpAnswer (SlideServer::*handle)(const HttpAsk&, const Segments&) const;
  };
  static constexpr Route kRoutes[] = {
      {"", 1, 1, &SlideServer::Home},         {"slides.json", 1, 1, &SlideServer::SlideList},
      {"web", 2, 8, &SlideServer::WebFile},   {"view", 2, 8, &SlideServer::View},
      {"slides", 2, 6, &SlideServer::Slides}, {"iiif", 2, 8, &SlideServer::Iiif},
  };
  const Segments segments = SplitPath(ask.path);
  for (const Route& route : kRoutes) {
    if (segments[0] != route.first) continue;
    if (segments.size() < route.minSegments || segments.size() > route.maxSegments) break;
    try {
      return (this->*route.handle)(ask, segments);
    } catch (const std::exception& e) {  // exhausted memory, chiefly: this request fails, the server goes on
      return Text(500, std::string("the request failed: ") + e.what());
    }
  }
  return Text(404, "nothing is served at this address");
}

// ---- pages and the server's files ----

HttpAnswer SlideServer::Home(const HttpAsk& ask, const Segments&) const {
  const EmbeddedFile* page = FindWebFile("serve/slides.html");
  if (page == nullptr) return Text(500, "the slide list page is not built into this program");
  return Document(ask, "text/html; charset=utf-8", std::string(reinterpret_cast<const char*>(page->data), page->size));
}

HttpAnswer SlideServer::SlideList(const HttpAsk& ask, const Segments&) const {
  std::string json = "{\"slides\": [";
  const std::vector<std::string>& names = slides_->Names();
  for (size_t i = 0; i < names.size(); ++i) {
    json += std::string(i == 0 ? "\n" : ",\n") + "  {\"name\": " + JsonQuote(names[i]) +
            ", \"bytes\": " + std::to_string(slides_->FileBytes(names[i])) + "}";
  }
  return Document(ask, "application/json", json + "\n]}\n");
}

HttpAnswer SlideServer::WebFile(const HttpAsk& ask, const Segments& s) const {
  std::string path;
  for (size_t i = 1; i < s.size(); ++i) path += (i == 1 ? "" : "/") + s[i];
  const EmbeddedFile* file = FindWebFile(path);
  if (file == nullptr) return Text(404, "no such file of the viewer");
  HttpAnswer answer;
  // Weak: the HTTP library may compress the text files.
  const std::string etag = "W/\"" + Hex(Fnv1a(path, Fnv1a(QrxGetVersion()))) + Hex(file->size) + "\"";
  if (NotModified(ask, etag, kCacheRevalidate, &answer)) return answer;
  answer.contentType = WebContentType(path);
  answer.body.assign(reinterpret_cast<const char*>(file->data), file->size);
  return answer;
}

HttpAnswer SlideServer::View(const HttpAsk& ask, const Segments& s) const {
  // The viewer page loads its files relative to itself: /view/viewer.js and the like. Slide names
  // never equal those (ReservedNames).
  if (s.size() > 2 || FindWebFile(s[1]) != nullptr) return WebFile(ask, s);
  if (MustWait(ask, s[1])) return Deferred();
  const SlideLookup lookup = slides_->Get(s[1]);
  if (lookup.slide == nullptr) return LookupFailure(lookup);
  if (lookup.slide->DeepZoom() == nullptr) {
    return Text(500, "the slide has no DeepZoom view: " + lookup.slide->DeepZoomError());
  }
  std::string page = ViewerPage(ServedSlideJson(s[1], *lookup.slide));
  const size_t head = page.find("</head>");
  if (head == std::string::npos) return Text(500, "the viewer page is not built into this program");
  // What only a server can offer (label, facts, regions) comes in a script of its own
  // (web/serve/panel.js), so that the exported page stays as it is.
  page.insert(head,
              "<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"serve/panel.css\">\n<script "
              "src=\"serve/panel.js\" defer></script>\n");
  return Document(ask, "text/html; charset=utf-8", page);
}

// ---- one slide: DeepZoom, properties and pictures ----

HttpAnswer SlideServer::Slides(const HttpAsk& ask, const Segments& s) const {
  // A focal plane's DeepZoom: /slides/NAME/z/POSITION.dzi and its tiles under
  // /slides/NAME/z/POSITION_files/. No other address has "z" there (a tile's level is a number).
  if (s.size() >= 4 && s[2] == "z") {
    uint32_t plane = 0;
    if (s.size() == 4 && EndsWith(s[3], ".dzi") && ParsePlane(s[3].substr(0, s[3].size() - 4), &plane)) {
      return DeepZoomDescriptorAnswer(ask, s[1], plane);
    }
    if (s.size() == 6 && EndsWith(s[3], "_files") && ParsePlane(s[3].substr(0, s[3].size() - 6), &plane)) {
      return DeepZoomTileAnswer(ask, s[1], s[4], s[5], plane);
    }
    return Text(404,
                "a focal plane's DeepZoom is /slides/NAME/z/POSITION.dzi with its tiles under "
                "/slides/NAME/z/POSITION_files/");
  }
  if (s.size() == 2 && EndsWith(s[1], ".dzi")) return DeepZoomDescriptorAnswer(ask, s[1].substr(0, s[1].size() - 4));
  if (s.size() == 4 && EndsWith(s[1], "_files"))
    return DeepZoomTileAnswer(ask, s[1].substr(0, s[1].size() - 6), s[2], s[3]);
  if (s.size() == 3) return SlideFile(ask, s[1], s[2]);
  return Text(404, "nothing is served at this address");
}

HttpAnswer SlideServer::DeepZoomDescriptorAnswer(const HttpAsk& ask, const std::string& name, uint32_t plane) const {
  if (MustWait(ask, name)) return Deferred();
  const SlideLookup lookup = slides_->Get(name, plane);
  if (lookup.slide == nullptr) return LookupFailure(lookup);
  const DeepZoomSlide* deepZoom = lookup.slide->DeepZoom();
  if (deepZoom == nullptr) return Text(500, "the slide has no DeepZoom view: " + lookup.slide->DeepZoomError());
  return Document(ask, "application/xml", deepZoom->Geometry().DziXml());
}

HttpAnswer SlideServer::DeepZoomTileAnswer(const HttpAsk& ask, const std::string& name, const std::string& levelText,
                                           const std::string& tileText, uint32_t plane) const {
  uint32_t level = 0, col = 0, row = 0;
  const size_t underscore = tileText.find('_');
  if (!EndsWith(tileText, ".jpeg") || underscore == std::string::npos || !ParseU32(levelText, 0, UINT32_MAX, &level) ||
      !ParseU32(tileText.substr(0, underscore), 0, UINT32_MAX, &col) ||
      !ParseU32(tileText.substr(underscore + 1, tileText.size() - 5 - underscore - 1), 0, UINT32_MAX, &row)) {
    return Text(400, "a DeepZoom tile is LEVEL/COL_ROW.jpeg");
  }
  if (MustWait(ask, name)) return Deferred();
  const SlideLookup lookup = slides_->Get(name, plane);
  if (lookup.slide == nullptr) return LookupFailure(lookup);
  const DeepZoomSlide* deepZoom = lookup.slide->DeepZoom();
  if (deepZoom == nullptr) return Text(500, "the slide has no DeepZoom view: " + lookup.slide->DeepZoomError());
  const DeepZoomGeometry& geometry = deepZoom->Geometry();
  if (level >= geometry.LevelCount() || col >= geometry.Level(level).Cols() || row >= geometry.Level(level).Rows()) {
    return Text(404, "the tile lies outside the DeepZoom grid");
  }
  HttpAnswer answer;
  if (NotModified(ask, SlideTag(*lookup.slide, "dz/" + levelText + "/" + tileText), kCacheImmutable, &answer)) {
    return answer;
  }
  if (deepZoom->KindOf(level, col, row) == DeepZoomTileKind::kPassedThrough) {
    // Sent as stored: no decode (DeepZoomSlide::MakeTile would decode it once to prove it sound,
    // which an export can afford and a tile server cannot).
    const Rect cell = geometry.Level(level).Cell(col, row);
    const uint32_t storedLevel = *deepZoom->CoincidingStoredLevel(level);
    const QrxTileRecord* record = lookup.slide->StoredTile(storedLevel, cell.x, cell.y, cell.w, cell.h);
    if (ask.fileRanges && record != nullptr && StoredTileFromFile(*lookup.slide, *record, &answer)) return answer;
    thread_local TileCodec codec;
    std::vector<uint8_t> jpeg;
    int status = 500;
    std::string why;
    if (!ReadStoredTile(*lookup.slide, storedLevel, cell.x, cell.y, &codec, &jpeg, &status, &why)) {
      return Text(status, why);
    }
    return Jpeg(jpeg, std::move(answer));
  }
  const uint64_t sourcePixels = deepZoom->SourcePixels(level, col, row);
  if (sourcePixels > slides_->Limits().maxDecodePixels) {
    return Text(400, "drawing this tile would decode " + std::to_string(sourcePixels) +
                         " pixels, more than the server's limit of " +
                         std::to_string(slides_->Limits().maxDecodePixels) + " (the slide has no coarser level)");
  }
  if (ask.inlineOnly) return Deferred();
  thread_local DeepZoomScratch scratch;
  DeepZoomTile tile;
  DeepZoomFailure failure;
  const bool made = deepZoom->MakeTile(level, col, row, false, &scratch, &tile, &failure);
  if (scratch.pixels.capacity() + scratch.reduced.capacity() + 8 * scratch.sums.capacity() > kKeptScratchBytes) {
    scratch = DeepZoomScratch();
  }
  if (!made) {
    return Text(500, "the tile cannot be made: " + failure.what +
                         (failure.code != 0 ? " (" + DescribeCode(failure.code) + ")" : std::string()));
  }
  return Jpeg(tile.jpeg, std::move(answer));
}

HttpAnswer SlideServer::SlideFile(const HttpAsk& ask, const std::string& name, const std::string& file) const {
  struct Picture {
    const char* file;
    uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*);
  };
  static constexpr Picture kPictures[] = {
      {"label.jpg", QrxReadLabel}, {"thumbnail.jpg", QrxReadThumb}, {"preview.jpg", QrxReadPreview}};
  const Picture* picture = nullptr;
  for (const Picture& p : kPictures) {
    if (file == p.file) picture = &p;
  }
  if (picture == nullptr && file != "properties.json") return Text(404, "nothing is served at this address");
  if (MustWait(ask, name)) return Deferred();
  const SlideLookup lookup = slides_->Get(name);
  if (lookup.slide == nullptr) return LookupFailure(lookup);
  if (picture == nullptr) return Document(ask, "application/json", lookup.slide->PropertiesJson());
  HttpAnswer answer;
  if (NotModified(ask, SlideTag(*lookup.slide, file), kCacheImmutable, &answer)) return answer;
  QrxImageInfo image = {};
  const uint32_t code = picture->read(lookup.slide->Reader(), &image);
  if (code != 0) {
    QrxDestroyImage(&image);
    return IsAbsentPicture(code) ? Text(404, "the slide has no " + file.substr(0, file.size() - 4))
                                 : Text(500, "the picture cannot be read: " + DescribeCode(code));
  }
  answer.contentType = "image/jpeg";
  answer.body.assign(reinterpret_cast<const char*>(image.data), image.dataLen);
  answer.byteRanges = true;
  QrxDestroyImage(&image);
  return answer;
}

// ---- IIIF ----

HttpAnswer SlideServer::Iiif(const HttpAsk& ask, const Segments& given) const {
  // A focal plane is an image of its own, /iiif/NAME/z/POSITION, answered as /iiif/NAME is, of
  // that plane. The forms with "z" there have 4, 5 or 8 segments, which no other address has.
  Segments s = given;
  uint32_t plane = 0;
  std::string planePath;
  if ((given.size() == 4 || given.size() == 5 || given.size() == 8) && given[2] == "z") {
    if (!ParsePlane(given[3], &plane)) return Text(400, "a focal plane's position is a number: /iiif/NAME/z/POSITION");
    planePath = "/z/" + std::to_string(plane);
    s.erase(s.begin() + 2, s.begin() + 4);
  }
  if (s.size() == 2) {  // the base URI of an image redirects to its description
    if (!slides_->Has(s[1])) return Text(404, "no slide is called \"" + s[1] + "\"");
    HttpAnswer answer = Text(303, "see info.json");
    answer.location = ask.origin + "/iiif/" + PercentEncode(s[1]) + planePath + "/info.json";
    return answer;
  }
  if (MustWait(ask, s[1])) return Deferred();
  if (s.size() == 3 && s[2] == "info.json") {
    const SlideLookup lookup = slides_->Get(s[1], plane);
    if (lookup.slide == nullptr) return LookupFailure(lookup);
    const OpenedSlide& slide = *lookup.slide;
    IiifImageFacts facts;
    facts.id = Origin(ask) + "/iiif/" + PercentEncode(s[1]) + planePath;
    facts.width = slide.Levels()[0].width;
    facts.height = slide.Levels()[0].height;
    facts.tileWidth = slide.Levels()[0].tileWidth;
    facts.tileHeight = slide.Levels()[0].tileHeight;
    for (uint32_t level = 0; level < slide.Levels().size(); ++level) {
      if (slide.WholeDownsample(level) != 0) facts.scaleFactors.push_back(slide.WholeDownsample(level));
    }
    facts.cors = ask.cors;
    return Document(ask, IiifInfoType(ask.accept), IiifInfoJson(facts));
  }
  if (s.size() == 6) return IiifImage(ask, s, plane);
  return Text(400, "an IIIF request is /iiif/NAME/info.json or /iiif/NAME/REGION/SIZE/ROTATION/QUALITY.FORMAT");
}

HttpAnswer SlideServer::IiifImage(const HttpAsk& ask, const Segments& s, uint32_t plane) const {
  const SlideLookup lookup = slides_->Get(s[1], plane);
  if (lookup.slide == nullptr) return LookupFailure(lookup);
  const OpenedSlide& slide = *lookup.slide;
  IiifRequest request;
  IiifRefusal refusal;
  if (!ParseIiifRequest(s[2], s[3], s[4], s[5], slide.Levels()[0].width, slide.Levels()[0].height, &request,
                        &refusal)) {
    return Text(refusal.status, refusal.message);
  }
  HttpAnswer answer;
  if (NotModified(ask, SlideTag(slide, "iiif/" + request.Canonical()), kCacheImmutable, &answer)) return answer;
  const QrxTileRecord* record = ExactStoredTile(slide, request);
  if (ask.fileRanges && record != nullptr && StoredTileFromFile(slide, *record, &answer)) return answer;
  if (record == nullptr && ask.inlineOnly) return Deferred();
  thread_local DrawScratch scratch;
  std::vector<uint8_t> picture;
  DrawKind kind = DrawKind::kComputed;
  int status = 500;
  std::string why;
  const bool drawn =
      DrawIiif(slide, request, slides_->Limits().maxDecodePixels, &scratch, &picture, &kind, &status, &why);
  ReleaseLargeScratch(&scratch);
  if (!drawn) return Text(status, status == 500 ? "slide " + s[1] + ": " + why : why);
  answer = Jpeg(picture, std::move(answer));
  answer.contentType = request.ContentType();
  return answer;
}

}  // namespace qrx_tool
