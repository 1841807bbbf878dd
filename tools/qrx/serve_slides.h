// The slides of `qrx serve`: the names URLs call them by, each mapped to a file the server was
// given (nothing from a URL is ever used as a path), opened on first use and kept in a bounded
// set from which the least recently used is closed first. A slide whose file changes (device,
// inode, size or modification time) is opened again and gets new entity tags; a slide at a URL
// whose object changes (ETag, length) is opened again, asked at most once a second.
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
// It shows one focal plane: the slide as opened shows plane 0, and PlaneView gives the same slide
// showing another plane (its levels, tile index and DeepZoom view are that plane's, its entity
// tags its own; the reader is shared), so that every route answers a plane as it answers plane 0.
class OpenedSlide : public std::enable_shared_from_this<OpenedSlide> {
 public:
  ~OpenedSlide() = default;
  OpenedSlide(const OpenedSlide&) = delete;
  OpenedSlide& operator=(const OpenedSlide&) = delete;

  // Opens `path` (a URL with the reader's stall time `urlStallMs`, 0 for its default). Null with
  // `error` set when the file is not a readable slide.
  static std::shared_ptr<OpenedSlide> Open(const std::string& path, const std::string& shownName,
                                           const FileVersion& version, uint64_t cacheBytes, uint32_t urlStallMs,
                                           std::string* error);

  QrxFormatFileObj* Reader() const { return reader_.get(); }
  // The position of the focal plane this shows (0 for the slide as opened), and the slide's planes
  // by position (the one plane 0 for a slide without planes).
  uint32_t Plane() const { return plane_; }
  const std::vector<QrxFocalPlane>& Planes() const { return planes_; }
  // The reads of that plane (through the functions that name no plane for a slide with one).
  PlaneReader ReaderOfPlane() const { return PlaneReader(Reader(), plane_, planes_.size()); }
  // The slide showing the plane at `position` (this one for its own plane), made on first use and
  // kept with the slide. Null with `status` 404 for a position that is no plane of the slide, or
  // 500 when the plane's tile index cannot be read, and `error` saying so.
  std::shared_ptr<const OpenedSlide> PlaneView(uint32_t position, int* status, std::string* error) const;
  // The local file it was opened from (empty for a slide at a URL): the server sends stored
  // tiles straight from it once its version is checked to be this one.
  const std::string& FilePath() const { return filePath_; }
  // A descriptor of that file, opened with the reader and checked to be its version, or -1. Kept
  // for the slide's life, so that a stored tile costs no open and no check of the path: the
  // descriptor stays on the version the reader reads even when the path is replaced, and the
  // slide itself is opened again when the set sees the change. Open slides are bounded by
  // --max-open, and so are these descriptors.
  int TileFd() const { return tileFd_ != nullptr ? *tileFd_ : -1; }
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
  // The tile index of `level`, row by row (empty for a level past the last).
  const std::vector<QrxTileRecord>& Records(uint32_t level) const {
    static const std::vector<QrxTileRecord> kNone;
    return level < records_.size() ? records_[level] : kNone;
  }
  // The stored tile of `level` whose rectangle is exactly {x, y, width, height}, or null.
  const QrxTileRecord* StoredTile(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
  // JPEG quality of a level's stored tiles (as the file records it, else estimated from its first
  // tile; QRX_DEFAULT_COMPUTED_QUALITY when unknown).
  uint32_t Quality(uint32_t level) const {
    return level < quality_.size() ? quality_[level] : QRX_DEFAULT_COMPUTED_QUALITY;
  }

 private:
  OpenedSlide() = default;
  // Reads the levels, the tile index, the levels' qualities and the DeepZoom view of plane_.
  [[nodiscard]] bool ReadPlane(std::string* error);

  std::shared_ptr<QrxFormatFileObj> reader_;  // shared with the views of the other planes
  uint32_t plane_ = 0;
  std::vector<QrxFocalPlane> planes_;
  mutable std::mutex viewsMutex_;  // guards views_
  mutable std::map<uint32_t, std::shared_ptr<const OpenedSlide>> views_;
  std::string filePath_;
  std::shared_ptr<const int> tileFd_;  // shared with the views of the other planes, as the reader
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

// What one request may make the server spend, beyond the HTTP layer's own bounds.
struct ServeLimits {
  // Source pixels one computed picture (IIIF or DeepZoom) may decode; beyond it the request is
  // refused with 400 and words.
  uint64_t maxDecodePixels = 64000000;
  // Requests that may use slides at URLs at once (they may wait on a slow object store); one
  // more is answered 503 with Retry-After, so that workers stay for the local slides.
  uint32_t maxRemote = 8;
  // The URL reader's stall time (QrxUrlOptions::stallTimeoutMs; 0: the library's 30 s): a
  // transfer slower than 1 KiB/s for this long fails, and each transfer's deadline is four of
  // them plus the connect time and a second per 64 KiB asked.
  uint32_t urlStallMs = 0;
};

// The result of looking a slide up.
struct SlideLookup {
  int status = 200;  // 200, 404 (no such name), 500 (the file cannot be read) or 503 (too many remote)
  std::string error;
  std::shared_ptr<const OpenedSlide> slide;
  // For a slide at a URL: the share of the remote bound this request holds until it ends.
  std::shared_ptr<void> remotePermit;
};

class SlideSet {
 public:
  // `maxOpen` slides at most stay open; `cacheBytes` is shared out among them as tile caches.
  SlideSet(size_t maxOpen, uint64_t cacheBytes, const ServeLimits& limits = ServeLimits())
      : maxOpen_(maxOpen == 0 ? 1 : maxOpen), cacheBytes_(cacheBytes), limits_(limits) {}

  const ServeLimits& Limits() const { return limits_; }

  // Adds the file or http(s) URL `path` (as given) under a name made from its file name (a URL's
  // last path segment, without query) without the extension, made unique with "-2", "-3", ... and kept clear of
  // `reserved` names. Every Add comes before the first Get (the names are not guarded).
  void Add(const std::string& path, const std::vector<std::string>& reserved);
  // The slide files of a folder (names ending in .qrx, any case), sorted by name. Only regular
  // files whose real path lies inside the folder's real path are taken (a symlink leaving the
  // folder is left out) and only UTF-8 names (a name URLs cannot carry faithfully is left out);
  // each file left out is named in `warnings`. False with `error` set when the folder cannot be
  // read.
  [[nodiscard]] static bool ListFolder(const std::string& folder, std::vector<std::string>* files,
                                       std::vector<std::string>* warnings, std::string* error);
  // The slides a command-line PATH names: a URL as given; a file when it opens as a slide (one
  // that does not is left out with a warning); a folder through ListFolder. False with `error`
  // set when PATH is none of these.
  [[nodiscard]] static bool Collect(const std::string& path, std::vector<std::string>* files,
                                    std::vector<std::string>* warnings, std::string* error);

  // The names in the order they were added.
  const std::vector<std::string>& Names() const { return names_; }
  bool Has(const std::string& name) const { return paths_.count(name) != 0; }
  // True for a slide at an http(s) URL: every read of it may wait on the network.
  bool IsRemote(const std::string& name) const;
  // The file's size in bytes (0 when it cannot be read; for a URL, until it was opened).
  uint64_t FileBytes(const std::string& name);
  // The open slide called `name`, opening it when needed, showing its focal plane at `plane`
  // (OpenedSlide::PlaneView; a plane the slide lacks is status 404).
  SlideLookup Get(const std::string& name, uint32_t plane = 0);

 private:
  // The open slide called `name` as opened (plane 0).
  SlideLookup GetOpened(const std::string& name);
  struct Entry {
    std::mutex openMutex;                  // one open at a time per slide
    std::shared_ptr<OpenedSlide> slide;    // guarded by mutex_
    FileVersion failedVersion;             // the version that last failed to open, guarded by mutex_
    std::string failure;                   // why, guarded by mutex_
    std::atomic<uint64_t> lastUse{0};      // the use clock at its last use
    std::atomic<uint64_t> failedOpens{0};  // openings that failed so far
    std::atomic<int64_t> checkedMs{0};     // when a URL's object was last checked (steady clock)
  };
  // How often a slide at a URL is asked whether its object changed.
  static constexpr int64_t kRemoteCheckMs = 1000;
  // Drops the open handle of a URL slide whose object changed (at most once a second per slide),
  // so that the request opens the new object.
  void CheckRemoteVersion(Entry* entry);
  // Closes the least recently used open slides beyond maxOpen_ (mutex_ held exclusively).
  void CloseBeyondLimit();

  size_t maxOpen_;
  uint64_t cacheBytes_;
  ServeLimits limits_;
  std::atomic<uint32_t> remoteInUse_{0};  // requests holding a remote permit
  std::vector<std::string> names_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  // Shared for the lookups of open slides (every request), exclusive to open or close one.
  std::shared_mutex mutex_;
  std::atomic<uint64_t> useClock_{0};
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(const std::string& text);

// Reads the version of a file (a URL has one fixed version); false when it cannot be read.
[[nodiscard]] bool ReadFileVersion(const std::string& path, FileVersion* version);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_SLIDES_H
