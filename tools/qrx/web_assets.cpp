#include "tools/qrx/web_assets.h"

#include <cstring>

namespace qrx_tool {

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
    if (path.size() >= n && path.compare(path.size() - n, n, t.extension) == 0) return t.type;
  }
  return "application/octet-stream";
}

std::string ViewerPage(const std::string& slideJson) {
  const EmbeddedFile* page = FindWebFile("index.html");
  if (page == nullptr) return std::string();
  const std::string html(reinterpret_cast<const char*>(page->data), page->size);
  const std::string open = "<script type=\"application/json\" id=\"qrx-slide\">";
  const size_t start = html.find(open);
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
