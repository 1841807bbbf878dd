#include "tools/qrx/serve_slides.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

namespace {

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name without its folder and its last extension (for a URL: its last path segment,
// without query); "slide" when nothing usable is left.
std::string NameOf(const std::string& path) {
  std::string name = BaseName(IsUrl(path) ? UrlForMessages(path) : path);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  if (name.empty() || name == "." || name == "..") name = "slide";
  return name;
}

FileVersion VersionOf(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.bytes = static_cast<uint64_t>(status.st_size);
  version.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return version;
}

}  // namespace

bool ReadFileVersion(const std::string& path, FileVersion* version) {
  if (IsUrl(path)) {
    // A slide at a URL is one version for the server's life: the reader refuses every answer of
    // a replaced object (other size or ETag), so nothing mixed is ever served.
    *version = FileVersion{};
    version->inode = std::hash<std::string>()(path);
    return true;
  }
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  *version = VersionOf(status);
  return true;
}

// ---- one open slide ----

namespace {

// A descriptor of `path` when the file behind it is still `version`, else -1.
int OpenVersion(const std::string& path, const FileVersion& version) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status = {};
  if (fstat(fd, &status) != 0 || VersionOf(status) != version) {  // replaced between the set's look and this open
    close(fd);
    return -1;
  }
  return fd;
}

// The owner of a reader handle: closes it with the last slide or plane view that uses it.
std::shared_ptr<QrxFormatFileObj> OwnReader(QrxFormatFileObj* reader) {
  return std::shared_ptr<QrxFormatFileObj>(reader, [](QrxFormatFileObj* held) {
    if (held != nullptr) DestroyQrxReader(held);
  });
}

// The owner of the stored tiles' descriptor (-1 for none), shared as the reader is.
std::shared_ptr<const int> OwnDescriptor(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* held) {
    if (*held >= 0) close(*held);
    delete held;
  });
}

}  // namespace

std::shared_ptr<OpenedSlide> OpenedSlide::Open(const std::string& path, const std::string& shownName,
                                               const FileVersion& version, uint64_t cacheBytes, uint32_t urlStallMs,
                                               std::string* error) {
  std::shared_ptr<OpenedSlide> slide(new OpenedSlide());
  slide->version_ = version;
  char tag[80];
  snprintf(tag, sizeof(tag), "%" PRIx64 "-%" PRIx64 "-%" PRIx64 "-%" PRIx64, version.device, version.inode,
           version.bytes, static_cast<uint64_t>(version.modifiedNs));
  slide->versionTag_ = tag;
  if (IsUrl(path)) {
    char why[1024] = {0};
    QrxUrlOptions options = {};
    options.stallTimeoutMs = urlStallMs;
    slide->reader_ = OwnReader(GetQrxReaderFromUrlEx(path.c_str(), &options, why, sizeof(why)));
    if (slide->reader_ == nullptr) {
      *error = why;
      return nullptr;
    }
    // The object's own version (ETag and length) names this opening, so that a replaced object,
    // opened again, gets new entity tags.
    QrxSourceInfo source = {};
    if (QrxGetSourceInfo(slide->Reader(), &source) == 0) {
      source.etag[sizeof(source.etag) - 1] = '\0';
      snprintf(tag, sizeof(tag), "u%" PRIx64 "-%" PRIx64, std::hash<std::string>()(path + "\n" + source.etag),
               source.size);
      slide->versionTag_ = tag;
    }
  } else {
    slide->filePath_ = path;
    slide->tileFd_ = OwnDescriptor(OpenVersion(path, version));
    QrxFormatFileObj* opened = nullptr;
    const uint32_t code = GetQrxReaderEx(path.c_str(), &opened);
    slide->reader_ = OwnReader(opened);
    if (code != 0) {
      *error =
          std::string(IsFileNotOpened(code) ? "the file cannot be opened: " : "the file is not a readable slide: ") +
          DescribeCode(code);
      return nullptr;
    }
  }
  QrxFormatFileObj* reader = slide->Reader();
  uint32_t levelCount = 0, roiCount = 0;
  if (QrxSetTileCacheLimit(reader, cacheBytes) != 0 || QrxReadConfig(reader, &slide->config_) != 0 ||
      QrxGetLayerNum(reader, &levelCount) != 0 || levelCount == 0 || QrxGetRoiNum(reader, &roiCount) != 0) {
    *error = "the slide's configuration or levels cannot be read";
    return nullptr;
  }
  slide->regions_.resize(roiCount);
  if (roiCount != 0 && QrxGetRoiInfos(reader, slide->regions_.data(), roiCount) != 0) {
    *error = "the slide's regions cannot be read";
    return nullptr;
  }
  // A slide whose planes cannot be read is served as the one plane 0 it always had.
  if (ReadFocalPlanes(reader, &slide->planes_) != 0 || slide->planes_.empty()) {
    slide->planes_.assign(1, QrxFocalPlane{0, std::nanf("")});
  }
  slide->levels_.resize(levelCount);
  if (!slide->ReadPlane(error)) return nullptr;
  QrxSourceInfo source = {};
  if (QrxGetSourceInfo(reader, &source) != 0 ||
      !InfoJsonDocument(reader, shownName, source.size, &slide->properties_)) {
    *error = "the slide's properties cannot be read";
    return nullptr;
  }
  return slide;
}

bool OpenedSlide::ReadPlane(std::string* error) {
  QrxFormatFileObj* reader = Reader();
  const PlaneReader planeReader = ReaderOfPlane();
  const size_t levelCount = levels_.size();
  const std::string plane = plane_ == 0 ? std::string() : " of focal plane " + std::to_string(plane_);
  records_.assign(levelCount, {});
  quality_.assign(levelCount, QRX_DEFAULT_COMPUTED_QUALITY);
  for (uint32_t level = 0; level < levelCount; ++level) {
    QrxLevelInfo& info = levels_[level];
    std::vector<QrxTileRecord>& records = records_[level];
    if (planeReader.LevelInfo(level, &info) != 0) {
      *error = "the geometry of level " + std::to_string(level) + plane + " cannot be read";
      return false;
    }
    if (planeReader.TileRecords(level, &records) != 0) {
      *error = "the tile index of level " + std::to_string(level) + plane + " cannot be read";
      return false;
    }
    if (!records.empty()) {  // the quality computed tiles of this level are encoded at
      quality_[level] = ReadLevelTileCoding(reader, level).quality;
    }
  }
  deepZoom_ = DeepZoomSlide::Open(planeReader, &deepZoomError_);
  return true;
}

std::shared_ptr<const OpenedSlide> OpenedSlide::PlaneView(uint32_t position, int* status, std::string* error) const {
  if (position == plane_) return shared_from_this();
  if (std::none_of(planes_.begin(), planes_.end(), [&](const QrxFocalPlane& p) { return p.position == position; })) {
    std::string positions;
    for (const QrxFocalPlane& p : planes_) positions += (positions.empty() ? "" : ", ") + std::to_string(p.position);
    *status = 404;
    *error =
        "the slide has no focal plane at position " + std::to_string(position) + " (its planes: " + positions + ")";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(viewsMutex_);
  auto found = views_.find(position);
  if (found != views_.end()) return found->second;
  std::shared_ptr<OpenedSlide> view(new OpenedSlide());
  view->reader_ = reader_;
  view->plane_ = position;
  view->planes_ = planes_;
  view->filePath_ = filePath_;
  view->tileFd_ = tileFd_;
  view->version_ = version_;
  // Tiles and pictures of another plane are other contents: other tags.
  view->versionTag_ = versionTag_ + "-z" + std::to_string(position);
  view->config_ = config_;
  view->regions_ = regions_;
  view->properties_ = properties_;
  view->levels_.resize(levels_.size());
  if (!view->ReadPlane(error)) {
    *status = 500;
    return nullptr;
  }
  views_[position] = view;
  return view;
}

uint64_t OpenedSlide::WholeDownsample(uint32_t level) const {
  if (level >= levels_.size()) return 0;
  const double downsample = levels_[level].downsample;
  const double whole = std::round(downsample);
  return whole >= 1 && whole < 1e15 && std::fabs(downsample - whole) < 1e-9 ? static_cast<uint64_t>(whole) : 0;
}

const QrxTileRecord* OpenedSlide::StoredTile(uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                                             uint32_t height) const {
  if (level >= records_.size()) return nullptr;
  const std::vector<QrxTileRecord>& records = records_[level];
  auto it = std::lower_bound(records.begin(), records.end(), std::make_pair(y, x),
                             [](const QrxTileRecord& r, const std::pair<uint32_t, uint32_t>& key) {
                               return r.y != key.first ? r.y < key.first : r.x < key.second;
                             });
  if (it == records.end() || it->x != x || it->y != y || it->width != width || it->height != height) return nullptr;
  return &*it;
}

// ---- the set ----

void SlideSet::Add(const std::string& path, const std::vector<std::string>& reserved) {
  const std::string base = NameOf(path);
  std::string name = base;
  auto taken = [&](const std::string& candidate) {
    return paths_.count(candidate) != 0 || std::find(reserved.begin(), reserved.end(), candidate) != reserved.end();
  };
  for (uint32_t n = 2; taken(name); ++n) name = base + "-" + std::to_string(n);
  names_.push_back(name);
  paths_[name] = path;
  entries_[name] = std::make_unique<Entry>();
}

bool SlideSet::ListFolder(const std::string& folder, std::vector<std::string>* files,
                          std::vector<std::string>* warnings, std::string* error) {
  char* real = realpath(folder.c_str(), nullptr);
  DIR* dir = real != nullptr ? opendir(real) : nullptr;
  if (dir == nullptr) {
    *error = "cannot read the folder " + folder + ": " + strerror(errno);
    free(real);
    return false;
  }
  const std::string inside = std::string(real) + (real[strlen(real) - 1] == '/' ? "" : "/");
  free(real);
  std::vector<std::string> found;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name.size() <= 4 || Lowercase(name.substr(name.size() - 4)) != ".qrx") continue;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
    if (!IsUtf8(name)) {
      // A name that is not UTF-8 has no faithful form in a URL or in JSON: its links would fail.
      std::string shown;  // the bytes as \xNN, so that the warning itself stays valid text
      for (const unsigned char c : path) {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(escaped);
      }
      warnings->push_back(shown + " is left out: its name is not UTF-8 (rename it to serve it)");
      continue;
    }
    // The file's real path must stay inside the folder: a symlink to /etc/passwd or to another
    // user's files is not served because it sits in a served folder.
    char* target = realpath(path.c_str(), nullptr);
    const bool within = target != nullptr && std::string(target).compare(0, inside.size(), inside) == 0;
    struct stat status = {};
    const bool regular = target != nullptr && stat(target, &status) == 0 && S_ISREG(status.st_mode);
    free(target);
    if (!within) {
      warnings->push_back(path + " is left out: it leads outside " + folder);
    } else if (!regular) {
      warnings->push_back(path + " is left out: it is not a regular file");
    } else {
      found.push_back(path);
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

bool SlideSet::Collect(const std::string& path, std::vector<std::string>* files, std::vector<std::string>* warnings,
                       std::string* error) {
  if (IsUrl(path)) {
    files->push_back(path);
    return true;
  }
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) {
    *error = path + " cannot be read: " + strerror(errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) return ListFolder(path, files, warnings, error);
  if (!S_ISREG(status.st_mode)) {
    *error = path + " is neither a slide file, a folder nor an http(s) URL";
    return false;
  }
  // A file named on the command line may have any name: it is served only when it opens as the
  // server opens a slide (records, levels and tile index read; a slide with damaged tiles still
  // opens and answers what it can), so that a file that is none is named now, not answered 500
  // for ever after.
  QrxFormatFileObj* reader = nullptr;
  const uint32_t code = GetQrxReaderEx(path.c_str(), &reader);
  if (reader != nullptr) DestroyQrxReader(reader);
  const uint32_t kind = QrxErrorKind(code);
  if (kind == QRX_ERROR_KIND_NOT_CONTAINER || kind == QRX_ERROR_KIND_TRUNCATED || kind == QRX_ERROR_KIND_DIRECTORY) {
    warnings->push_back(path + " is left out: it is not a slide (" + DescribeCode(code) + ")");
    return true;
  }
  std::string why;
  if (OpenedSlide::Open(path, NameOf(path), FileVersion(), 0, 0, &why) == nullptr) {
    warnings->push_back(path + " is left out: it does not open as a slide (" + why + ")");
    return true;
  }
  files->push_back(path);
  return true;
}

bool IsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t more = 0;
    uint32_t code = 0, least = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= more) return false;
    for (size_t i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += more + 1;
  }
  return true;
}

bool SlideSet::IsRemote(const std::string& name) const {
  auto it = paths_.find(name);
  return it != paths_.end() && IsUrl(it->second);
}

uint64_t SlideSet::FileBytes(const std::string& name) {
  auto it = paths_.find(name);
  if (it != paths_.end() && IsUrl(it->second)) {
    // The size the reader found, once the slide was opened.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const Entry* entry = entries_.find(name)->second.get();
    QrxSourceInfo source = {};
    return entry->slide != nullptr && QrxGetSourceInfo(entry->slide->Reader(), &source) == 0 ? source.size : 0;
  }
  FileVersion version;
  return it != paths_.end() && ReadFileVersion(it->second, &version) ? version.bytes : 0;
}

void SlideSet::CloseBeyondLimit() {
  std::vector<Entry*> open;
  for (auto& item : entries_) {
    if (item.second->slide != nullptr) open.push_back(item.second.get());
  }
  if (open.size() <= maxOpen_) return;
  std::sort(open.begin(), open.end(), [](const Entry* a, const Entry* b) { return a->lastUse > b->lastUse; });
  // The least recently used slides close once the requests that hold them end.
  for (size_t i = maxOpen_; i < open.size(); ++i) open[i]->slide.reset();
}

SlideLookup SlideSet::Get(const std::string& name, uint32_t plane) {
  SlideLookup result = GetOpened(name);
  if (result.slide == nullptr || plane == 0) return result;
  result.slide = result.slide->PlaneView(plane, &result.status, &result.error);
  return result;
}

SlideLookup SlideSet::GetOpened(const std::string& name) {
  SlideLookup result;
  auto pathIt = paths_.find(name);
  if (pathIt == paths_.end()) {
    result.status = 404;
    result.error = "no slide is called \"" + name + "\"";
    return result;
  }
  const std::string& path = pathIt->second;
  // The map is filled before serving and only read by requests: no operator[] here.
  Entry* entry = entries_.find(name)->second.get();
  FileVersion version;
  if (!ReadFileVersion(path, &version)) {
    result.status = 500;
    result.error = "the slide's file cannot be read";
    return result;
  }
  if (IsUrl(path)) {
    // The request holds one share of the remote bound until it ends (its lookup goes away).
    if (remoteInUse_.fetch_add(1) >= limits_.maxRemote) {
      --remoteInUse_;
      result.status = 503;
      result.error = "too many requests wait on slides at URLs (at most " + std::to_string(limits_.maxRemote) +
                     " at once); try again shortly";
      return result;
    }
    std::atomic<uint32_t>* inUse = &remoteInUse_;
    result.remotePermit = std::shared_ptr<void>(nullptr, [inUse](void*) { --*inUse; });
  }
  entry->lastUse = ++useClock_;
  if (IsUrl(path)) CheckRemoteVersion(entry);
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (entry->slide != nullptr && entry->slide->Version() == version) {
      result.slide = entry->slide;
      return result;
    }
  }
  const uint64_t failuresBefore = entry->failedOpens.load();
  std::lock_guard<std::mutex> opening(entry->openMutex);
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);  // another request may have opened it meanwhile
    if (entry->slide != nullptr && entry->slide->Version() == version) {
      result.slide = entry->slide;
      return result;
    }
    // A file that failed is tried again once it changes; a URL on every request (its server may
    // have been away for a moment), except by the requests that waited on the opening that just
    // failed: they take its answer, so that a server that trickles bytes costs one deadline, not
    // one per waiting request.
    if (entry->failedVersion == version && !entry->failure.empty() &&
        (!IsUrl(path) || entry->failedOpens.load() != failuresBefore)) {
      result.status = 500;
      result.error = entry->failure;
      return result;
    }
  }
  const size_t shares = std::max<size_t>(1, std::min(maxOpen_, names_.size()));
  std::string error;
  // properties.json shows the file name only: the server's folders are nobody's business.
  std::shared_ptr<OpenedSlide> slide = OpenedSlide::Open(path, BaseName(IsUrl(path) ? UrlForMessages(path) : path),
                                                         version, cacheBytes_ / shares, limits_.urlStallMs, &error);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (slide == nullptr) {
    entry->slide.reset();  // an older version of the file is served no more
    entry->failedVersion = version;
    entry->failure = error;
    ++entry->failedOpens;
    result.status = 500;
    result.error = error;
    return result;
  }
  entry->failure.clear();
  entry->slide = slide;
  CloseBeyondLimit();
  result.slide = slide;
  return result;
}

void SlideSet::CheckRemoteVersion(Entry* entry) {
  // At most once a second per slide, by one request (the others go on with the open handle): a
  // one-byte request tells whether the object was replaced, so that new bytes are served even
  // where every read would come from the caches.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t last = entry->checkedMs.load();
  if (now - last < kRemoteCheckMs || !entry->checkedMs.compare_exchange_strong(last, now)) return;
  std::shared_ptr<OpenedSlide> slide;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    slide = entry->slide;
  }
  uint32_t changed = 0;
  if (slide != nullptr && QrxCheckSourceChanged(slide->Reader(), &changed) == 0 && changed != 0) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Only the handle that was checked is dropped: another request may have opened the new one.
    if (entry->slide == slide) entry->slide.reset();
  }
}

}  // namespace qrx_tool
