// The slides of `qrx serve`: the names URLs call them by, each mapped to a file the server was
// given (nothing from a URL is ever used as a path), opened on first use and kept in a bounded
// set from which the least recently used is closed first. A slide whose file changes (size,
// modification time or inode) is opened again and gets new entity tags.
#ifndef QRX_TOOLS_QRX_SERVE_SLIDES_H
#define QRX_TOOLS_QRX_SERVE_SLIDES_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "tools/qrx/deepzoom.h"

namespace qrx_tool {

// What identifies one version of a file.
struct FileVersion {
  uint64_t device = 0, inode = 0, bytes = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && bytes == o.bytes && modifiedNs == o.modifiedNs;
  }
  bool operator!=(const FileVersion& o) const { return !(*this == o); }
};

// One open slide, shared by the requests that use it; the reader closes with the last of them.
class OpenedSlide {
 public:
  ~OpenedSlide();
  OpenedSlide(const OpenedSlide&) = delete;
  OpenedSlide& operator=(const OpenedSlide&) = delete;

  // Opens `path`. Null with `error` set when the file is not a readable slide.
  static std::shared_ptr<OpenedSlide> Open(const std::string& path, const std::string& shownName,
                                           const FileVersion& version, uint64_t cacheBytes, std::string* error);

  QrxFormatFileObj* Reader() const { return reader_; }
  // The local file it was opened from (empty for a slide at a URL): the server sends stored
  // tiles straight from it once its version is checked to be this one.
  const std::string& FilePath() const { return filePath_; }
  const FileVersion& Version() const { return version_; }
  // Hex text naming this version of the file, the base of every entity tag of the slide.
  const std::string& VersionTag() const { return versionTag_; }
  const QrxConfigInfo& Config() const { return config_; }
  const std::vector<QrxLevelInfo>& Levels() const { return levels_; }
  const std::vector<RoiInfo>& Regions() const { return regions_; }
  const std::string& PropertiesJson() const { return properties_; }
  // The DeepZoom view; null when the slide has none (`DeepZoomError` says why).
  const DeepZoomSlide* DeepZoom() const { return deepZoom_.get(); }
  const std::string& DeepZoomError() const { return deepZoomError_; }
  // Downsample of a level when it is a whole number, else 0.
  uint64_t WholeDownsample(uint32_t level) const;
  // The stored tile of `level` whose rectangle is exactly {x, y, width, height}, or null.
  const QrxTileRecord* StoredTile(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
  // JPEG quality of a level's stored tiles (as the file records it, else estimated from its first
  // tile; QRX_DEFAULT_COMPUTED_QUALITY when unknown).
  uint32_t Quality(uint32_t level) const {
    return level < quality_.size() ? quality_[level] : QRX_DEFAULT_COMPUTED_QUALITY;
  }

 private:
  OpenedSlide() = default;
  QrxFormatFileObj* reader_ = nullptr;
  std::string filePath_;
  FileVersion version_;
  std::string versionTag_;
  QrxConfigInfo config_ = {};
  std::vector<QrxLevelInfo> levels_;
  std::vector<std::vector<QrxTileRecord>> records_;  // per level, row by row
  std::vector<uint32_t> quality_;
  std::vector<RoiInfo> regions_;
  std::string properties_;
  std::unique_ptr<DeepZoomSlide> deepZoom_;
  std::string deepZoomError_;
};

// The result of looking a slide up.
struct SlideLookup {
  int status = 200;  // 200, 404 (no such name) or 500 (the file cannot be read)
  std::string error;
  std::shared_ptr<const OpenedSlide> slide;
};

class SlideSet {
 public:
  // `maxOpen` slides at most stay open; `cacheBytes` is shared out among them as tile caches.
  SlideSet(size_t maxOpen, uint64_t cacheBytes) : maxOpen_(maxOpen == 0 ? 1 : maxOpen), cacheBytes_(cacheBytes) {}

  // Adds the file or http(s) URL `path` (as given) under a name made from its file name (a URL's
  // last path segment, without query) without the extension, made unique with "-2", "-3", ... and kept clear of
  // `reserved` names. Every Add comes before the first Get (the names are not guarded).
  void Add(const std::string& path, const std::vector<std::string>& reserved);
  // The slide files of a folder (names ending in .qrx, any case), sorted by name. False with
  // `error` set when the folder cannot be read.
  [[nodiscard]] static bool ListFolder(const std::string& folder, std::vector<std::string>* files, std::string* error);

  // The names in the order they were added.
  const std::vector<std::string>& Names() const { return names_; }
  bool Has(const std::string& name) const { return paths_.count(name) != 0; }
  // True for a slide at an http(s) URL: every read of it may wait on the network.
  bool IsRemote(const std::string& name) const;
  // The file's size in bytes (0 when it cannot be read; for a URL, until it was opened).
  uint64_t FileBytes(const std::string& name);
  // The open slide called `name`, opening it when needed.
  SlideLookup Get(const std::string& name);

 private:
  struct Entry {
    std::mutex openMutex;                // one open at a time per slide
    std::shared_ptr<OpenedSlide> slide;  // guarded by mutex_
    FileVersion failedVersion;           // the version that last failed to open, guarded by mutex_
    std::string failure;                 // why, guarded by mutex_
    std::atomic<uint64_t> lastUse{0};    // the use clock at its last use
  };
  // Closes the least recently used open slides beyond maxOpen_ (mutex_ held exclusively).
  void CloseBeyondLimit();

  size_t maxOpen_;
  uint64_t cacheBytes_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  // Shared for the lookups of open slides (every request), exclusive to open or close one.
  std::shared_mutex mutex_;
  std::atomic<uint64_t> useClock_{0};
};

// Reads the version of a file (a URL has one fixed version); false when it cannot be read.
[[nodiscard]] bool ReadFileVersion(const std::string& path, FileVersion* version);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_SLIDES_H
