/*
 * Supplies what the slide viewer's pages are built from: embedded files, their content types,
 * percent-encoded text and the slide's JSON description. ViewerSlideJson makes the text that
 * ViewerPage puts into the embedded index.html, which it gets through FindWebFile.
 */
#include "tools/qrx/web_assets.h"

#include <cctype>
#include <cstring>

#include "tools/qrx/report.h"

namespace qrx_tool {

// Matches the whole path exactly, so a leading slash or a query string finds nothing. The result
// points into the embedded table; callers must not free it.
const EmbeddedFile* FindWebFile(const std::string& path) {
  for (size_t i = 0; i < kEmbeddedWebFileCount; ++i) {
    if (path == kEmbeddedWebFiles[i].path) return &kEmbeddedWebFiles[i];
  }
  return nullptr;
}

const char* WebContentType(const std::string& path) {
  struct Type {
    const char* extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {{".html", "text/html; charset=utf-8"},
                                    {".js", "text/javascript; charset=utf-8"},
                                    {".css", "text/css; charset=utf-8"},
                                    {".png", "image/png"},
                                    {".json", "application/json"},
                                    {".dzi", "application/xml"},
                                    {".jpeg", "image/jpeg"},
                                    {".jpg", "image/jpeg"}};
  for (const Type& t : kTypes) {
    const size_t n = strlen(t.extension);
    // The length test keeps path.size() - n from wrapping on short paths. Case matters: "a.JPG"
    // falls through to the octet-stream default.
    if (path.size() >= n && path.compare(path.size() - n, n, t.extension) == 0) return t.type;
  }
  return "application/octet-stream";
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up stay valid for isalnum and as kHex indices: 0xC3 becomes
  // "%C3".
  for (const unsigned char c : text) {
    if (isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ViewerSlideJson(const ViewerSlide& slide) {
  std::string json = "{\"name\": " + JsonQuote(slide.name);
  json += ", \"tileSource\": {\"Image\": {\"xmlns\": \"http://schemas.microsoft.com/deepzoom/2008\", \"Url\": " +
          JsonQuote(slide.tilesUrl) + ", \"Format\": \"jpeg\", \"Overlap\": \"0\", \"TileSize\": \"" +
          std::to_string(slide.tileSize) + "\", \"Size\": {\"Width\": \"" + std::to_string(slide.width) +
          "\", \"Height\": \"" + std::to_string(slide.height) + "\"}}}";
  // Zero, negative or NaN values fail the comparison and leave the key out.
  if (slide.magnification > 0.0f) json += ", \"magnification\": " + FloatText(slide.magnification);
  if (slide.mpp > 0.0f) json += ", \"mpp\": " + FloatText(slide.mpp);
  return json + "}";
}

std::string ViewerPage(const std::string& slideJson) {
  const EmbeddedFile* page = FindWebFile("index.html");
  if (page == nullptr) return std::string();
  const std::string html(reinterpret_cast<const char*>(page->data), page->size);
  const std::string open = "<script type=\"application/json\" id=\"qrx-slide\">";
  const size_t start = html.find(open);
  // A missing opening tag carries npos into `end`, so one test covers both tags.
  const size_t end = start == std::string::npos ? start : html.find("</script>", start);
  if (end == std::string::npos) return std::string();
  std::string safe;
  for (const char c : slideJson) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return html.substr(0, start + open.size()) + safe + html.substr(end);
}

}  // namespace qrx_tool
