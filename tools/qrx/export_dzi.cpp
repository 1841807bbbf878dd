// qrx export --format dzi: a static DeepZoom folder. OUTDIR receives NAME.dzi (written last, so
// that a folder with a .dzi holds a whole pyramid), NAME_files/LEVEL/COL_ROW.jpeg (made in a
// temporary folder beside it and renamed into place when whole, so that an interrupted export
// leaves no half tree behind to block the next one), and the viewer:
// index.html (or NAME.html when another slide's index.html is there) with its scripts. The tiles
// come from DeepZoomSlide (deepzoom.h): stored tiles passed through where a level coincides.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/qrx/commands.h"
#include "tools/qrx/deepzoom.h"
#include "tools/qrx/export.h"
#include "tools/qrx/output_file.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/report.h"
#include "tools/qrx/web_assets.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommand = "export";

bool WriteBytes(const fs::path& path, const uint8_t* data, size_t size, std::string* error) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    *error = "cannot create " + path.string() + ": " + strerror(errno);
    return false;
  }
  const bool written = fwrite(data, 1, size, out) == size;
  const int writeErrno = errno;
  if (fclose(out) != 0 || !written) {
    *error = "cannot write " + path.string() + ": " + strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

// True when `path` is a regular file holding exactly `bytes`.
bool SameContent(const fs::path& path, const uint8_t* data, size_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != size || ec) return false;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<uint8_t> have(size);
  const bool read = fread(have.data(), 1, size, in) == size;
  fclose(in);
  return read && (size == 0 || memcmp(have.data(), data, size) == 0);
}

// The slide's name in URLs and file names: the source's file name without its extension.
std::string SlideName(const std::string& source) {
  std::string name = fs::path(source).stem().string();
  return name.empty() || name == "." || name == ".." ? std::string("slide") : name;
}

// What the export created, removed again when it fails: only these, newest first.
class Written {
 public:
  void Directory(const fs::path& dir) { dirs_.push_back(dir); }
  void File(const fs::path& file) { files_.push_back(file); }
  const std::vector<fs::path>& Directories() const { return dirs_; }
  void RemoveAll() {
    std::error_code ec;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(*it, ec);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) fs::remove(*it, ec);  // only when empty
  }

 private:
  std::vector<fs::path> dirs_;
  std::vector<fs::path> files_;
};

// Creates `dir` and its missing parents, recording those it made.
bool MakeDirectories(const fs::path& dir, Written* written, std::string* error) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) || ec) {
      *error = "cannot create the folder " + it->string() + ": " + (ec ? ec.message() : "it exists");
      return false;
    }
    written->Directory(*it);
  }
  if (!fs::is_directory(dir, ec)) {
    *error = dir.string() + " exists and is not a folder";
    return false;
  }
  return true;
}

struct ViewerFile {
  fs::path path;
  const uint8_t* data;
  size_t size;
};

// A page an earlier export of the slide `name` wrote: it names that slide's tile folder.
bool IsPageOfSlide(const fs::path& path, const std::string& name) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) > (16u << 20)) return false;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::string text(fs::file_size(path, ec), '\0');
  const bool read = fread(&text[0], 1, text.size(), in) == text.size();
  fclose(in);
  return read && text.find("\"Url\": \"" + PercentEncode(name + "_files") + "/\"") != std::string::npos;
}

// The viewer's files to write: those already there with the same bytes are left alone; another
// slide's index.html sends the page to NAME.html; any other file in the way stops the export.
// The page (`*pagePath`; `*writePage` false when the same page is there) goes in with the tiles;
// an earlier page of this slide is replaced then.
bool PlanViewer(const fs::path& outDir, const std::string& name, const std::string& page,
                std::vector<ViewerFile>* files, fs::path* pagePath, bool* writePage, std::string* error) {
  const auto* pageBytes = reinterpret_cast<const uint8_t*>(page.data());
  std::error_code ec;
  *pagePath = outDir / "index.html";
  if (fs::exists(*pagePath, ec) && !SameContent(*pagePath, pageBytes, page.size()) && !IsPageOfSlide(*pagePath, name)) {
    *pagePath = outDir / (name + ".html");
  }
  *writePage = !SameContent(*pagePath, pageBytes, page.size());
  const bool taken = fs::exists(*pagePath, ec) || fs::is_symlink(*pagePath, ec);
  if (*writePage && taken && !IsPageOfSlide(*pagePath, name)) {
    *error = pagePath->string() + " exists and is not this viewer's file; choose another folder or remove it";
    return false;
  }
  for (size_t i = 0; i < kEmbeddedWebFileCount; ++i) {
    const EmbeddedFile& f = kEmbeddedWebFiles[i];
    if (strcmp(f.path, "index.html") == 0) continue;
    if (strncmp(f.path, "serve/", 6) == 0) continue;  // the pages only qrx serve can answer
    if (SameContent(outDir / f.path, f.data, f.size)) continue;
    if (fs::exists(outDir / f.path, ec) || fs::is_symlink(outDir / f.path, ec)) {
      *error = (outDir / f.path).string() + " exists and is not this viewer's file; choose another folder or remove it";
      return false;
    }
    files->push_back({outDir / f.path, f.data, f.size});
  }
  return true;
}

bool WriteViewer(const std::vector<ViewerFile>& files, Written* written, std::string* error) {
  for (const ViewerFile& f : files) {
    if (!MakeDirectories(f.path.parent_path(), written, error)) return false;
    if (!WriteWholeFile(f.path.string(), f.data, f.size, error)) return false;
    written->File(f.path);
  }
  return true;
}

// The white tiles of a level that have one size are one file: the first is written, the others are
// hard links to it, as the TIFF export shares one white tile. A sparse slide has tens of thousands
// of them, and readers (OpenSeadragon over HTTP, libvips, OpenSlide) see ordinary files either way.
// Where the file system refuses a link (no links at all, or a file with as many links as it
// allows), the tile is written as a file of its own, which later tiles link to.
class WhiteTileFiles {
 public:
  bool Place(uint32_t level, const std::vector<uint8_t>& jpeg, const fs::path& path, std::string* error) {
    const std::pair<uint32_t, std::string> key(level, std::string(jpeg.begin(), jpeg.end()));
    fs::path first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = first_.find(key);
      if (found == first_.end()) {
        // Written under the lock, so that no tile links to a file not yet whole.
        if (!WriteBytes(path, jpeg.data(), jpeg.size(), error)) return false;
        first_.emplace(key, path);
        ++files_;
        return true;
      }
      first = found->second;
    }
    if (link(first.c_str(), path.c_str()) == 0) return true;
    if (errno != EMLINK && errno != EPERM && errno != EXDEV && errno != ENOTSUP && errno != ENOSYS) {
      *error = "cannot link " + path.string() + " to " + first.string() + ": " + strerror(errno);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!WriteBytes(path, jpeg.data(), jpeg.size(), error)) return false;
    first_[key] = path;
    ++files_;
    return true;
  }

  uint64_t Files() const { return files_; }

 private:
  std::mutex mutex_;
  std::map<std::pair<uint32_t, std::string>, fs::path> first_;
  uint64_t files_ = 0;  // guarded by mutex_
};

// One tile to make: its level and place.
struct TileJob {
  uint32_t level;
  uint32_t col;
  uint32_t row;
};

// Counts of the made tiles, and what stopped the export.
struct ExportState {
  std::atomic<uint64_t> passed{0};
  std::atomic<uint64_t> computed{0};
  std::atomic<uint64_t> white{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string error;
  uint32_t code = 0;
  bool damagedSource = false;
  std::set<StoredTileRef> damaged;
  WhiteTileFiles whiteFiles;
};

void MakeTiles(const DeepZoomSlide& slide, const fs::path& tileDir, const std::vector<TileJob>& jobs, bool skipDamaged,
               bool quiet, ExportState* state) {
  const uint32_t threads = std::max(1u, std::thread::hardware_concurrency());
  WorkerPool pool(threads);
  std::vector<DeepZoomScratch> scratch(pool.Size());
  std::vector<DeepZoomTile> tiles(pool.Size());
  Progress progress("exporting DeepZoom tiles", jobs.size(), !quiet && Progress::StderrIsTerminal());
  pool.ParallelFor(jobs.size(), [&](size_t index, uint32_t worker) {
    if (state->failed.load(std::memory_order_relaxed)) return;
    const TileJob& job = jobs[index];
    DeepZoomTile& tile = tiles[worker];
    DeepZoomFailure failure;
    std::string error;
    if (!slide.MakeTile(job.level, job.col, job.row, skipDamaged, &scratch[worker], &tile, &failure)) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->failed.exchange(true)) {
        state->error = failure.what, state->code = failure.code, state->damagedSource = failure.damagedSource;
      }
      return;
    }
    const fs::path path =
        tileDir / std::to_string(job.level) / (std::to_string(job.col) + "_" + std::to_string(job.row) + ".jpeg");
    const bool placed = tile.kind == DeepZoomTileKind::kWhite
                            ? state->whiteFiles.Place(job.level, tile.jpeg, path, &error)
                            : WriteBytes(path, tile.jpeg.data(), tile.jpeg.size(), &error);
    if (!placed) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->failed.exchange(true)) state->error = error;
      return;
    }
    switch (tile.kind) {
      case DeepZoomTileKind::kPassedThrough:
        ++state->passed;
        break;
      case DeepZoomTileKind::kComputed:
        ++state->computed;
        break;
      case DeepZoomTileKind::kWhite:
        ++state->white;
        break;
    }
    if (!tile.damaged.empty()) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->damaged.insert(tile.damaged.begin(), tile.damaged.end());
    }
    progress.Add(1);
  });
  progress.Finish();
}

int Fail(Written* written, const std::string& message) {
  written->RemoveAll();
  PrintError(kCommand, message);
  return kExitFailure;
}

}  // namespace

int ExportDeepZoom(const ExportJob& job) {
  const std::string name = SlideName(job.source);
  const fs::path outDir(job.output);
  const fs::path dziPath = outDir / (name + ".dzi");
  const fs::path tileDir = outDir / (name + "_files");
  std::error_code ec;
  // An earlier export of this slide (its .dzi and its tile folder) is replaced when the new one is
  // whole, and left as it was otherwise. Anything else under those names is not ours to replace.
  const auto status = fs::symlink_status(dziPath, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    PrintError(kCommand, dziPath.string() + " exists and is not a file; choose another folder or remove it");
    return kExitFailure;
  }
  const auto tileStatus = fs::symlink_status(tileDir, ec);
  const bool tileDirExisted = fs::exists(tileStatus);
  if (tileDirExisted && !fs::is_directory(tileStatus)) {
    PrintError(kCommand, tileDir.string() + " exists and is not a folder; choose another folder or remove it");
    return kExitFailure;
  }

  std::string error;
  std::unique_ptr<DeepZoomSlide> slide =
      DeepZoomSlide::Open(PlaneReader(job.reader, job.plane, job.planes.size()), &error);
  if (slide == nullptr) {
    PrintError(kCommand, job.source + ": " + error);
    return kExitFailure;
  }
  const DeepZoomGeometry& geometry = slide->Geometry();
  QrxConfigInfo config{};
  if (QrxReadConfig(job.reader, &config) != 0) config = QrxConfigInfo{};
  // The page opens the slide from its own block, with the DeepZoom description inline: it then
  // works from the disk too, where a browser will not fetch the .dzi.
  const ViewerSlide facts{name,
                          PercentEncode(name + "_files") + "/",
                          geometry.TileSize(),
                          geometry.Width(),
                          geometry.Height(),
                          config.scanRatio,
                          config.mpp};
  const std::string page = ViewerPage(ViewerSlideJson(facts));
  if (page.empty()) {
    PrintError(kCommand, "the viewer page built into this program has no slide block");
    return kExitFailure;
  }
  std::vector<ViewerFile> viewerFiles;
  fs::path pagePath;
  bool writePage = false;
  if (!PlanViewer(outDir, name, page, &viewerFiles, &pagePath, &writePage, &error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }

  Written written;
  OutputFile tiles;  // the tile tree, in a temporary folder until it is whole
  OutputFile dzi;
  OutputFile pageOut;
  auto fail = [&](const std::string& message) {
    tiles.Discard();
    dzi.Discard();
    pageOut.Discard();
    return Fail(&written, message);
  };
  if (!MakeDirectories(outDir, &written, &error)) return fail(error);
  if (!tiles.Create(tileDir.string(), OutputKind::kFolder, &error)) return fail(error);
  // A folder this export made goes too when a signal ends it.
  for (const fs::path& dir : written.Directories()) tiles.AlsoRemove(dir.string(), true);
  const fs::path partialTiles(tiles.Path());
  std::vector<TileJob> jobs;
  jobs.reserve(geometry.TileCount());
  // Finest level first: most of the work, and the progress line's rate settles early.
  for (uint32_t level = geometry.LevelCount(); level-- > 0;) {
    if (!fs::create_directory(partialTiles / std::to_string(level), ec) || ec) {
      return fail("cannot create the folder " + (partialTiles / std::to_string(level)).string() + ": " + ec.message());
    }
    const TileGrid& grid = geometry.Level(level);
    for (uint32_t row = 0; row < grid.Rows(); ++row) {
      for (uint32_t col = 0; col < grid.Cols(); ++col) jobs.push_back({level, col, row});
    }
  }

  ExportState state;
  MakeTiles(*slide, partialTiles, jobs, job.skipDamaged, job.quiet, &state);
  if (state.failed) {
    std::string message = job.source + ": " + state.error;
    if (state.code != 0) message += ": error " + DescribeCode(state.code);
    if (state.damagedSource) message += " (--skip-damaged exports it white and goes on)";
    return fail(message + "; nothing was left in " + outDir.string());
  }
  if (!WriteViewer(viewerFiles, &written, &error)) return fail(error);
  // The .dzi and the page are made ready beside the tiles; the three go in place together.
  const std::string xml = geometry.DziXml();
  if (!dzi.Create(dziPath.string(), OutputKind::kFile, &error) ||
      !WriteBytes(dzi.Path(), reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &error)) {
    return fail(error);
  }
  std::vector<OutputFile*> outputs{&tiles, &dzi};
  if (writePage) {
    if (!pageOut.Create(pagePath.string(), OutputKind::kFile, &error) ||
        !WriteBytes(pageOut.Path(), reinterpret_cast<const uint8_t*>(page.data()), page.size(), &error)) {
      return fail(error);
    }
    outputs.push_back(&pageOut);
  }
  if (!OutputFile::CommitTogether(outputs, &error)) {
    // The tile folder went in under a name that was free, and its .dzi could not follow.
    if (!tileDirExisted) fs::remove_all(tileDir, ec);
    return fail(error);
  }

  if (job.summary != nullptr) {
    ExportSummary& s = *job.summary;
    s.container = "DeepZoom";
    s.written = dziPath.string();
    s.levels = geometry.LevelCount();
    s.tiles = jobs.size();
    s.passed = state.passed, s.encoded = state.computed, s.white = state.white;
    s.whiteFiles = state.whiteFiles.Files();
    s.damaged = state.damaged.size();
    s.viewer = pagePath.string();
  }
  if (job.json) return kExitOk;
  for (const StoredTileRef& t : state.damaged) {
    printf("damaged: stored tile (%u, %u) of level %u does not read or decode; exported white\n", t.x, t.y, t.level);
  }
  printf(
      "%s: %u DeepZoom levels of %u-pixel tiles, %llu tiles: %llu passed through byte for byte, %llu computed, "
      "%llu white (%llu files, the others hard links to them)\n",
      dziPath.c_str(), geometry.LevelCount(), geometry.TileSize(), static_cast<unsigned long long>(jobs.size()),
      static_cast<unsigned long long>(state.passed.load()), static_cast<unsigned long long>(state.computed.load()),
      static_cast<unsigned long long>(state.white.load()), static_cast<unsigned long long>(state.whiteFiles.Files()));
  if (!state.damaged.empty()) printf("%zu damaged stored tiles were exported white\n", state.damaged.size());
  if (job.planes.size() > 1) {
    printf("focal plane at position %u of %zu (--plane POSITION exports another)\n", job.plane, job.planes.size());
  }
  printf("viewer: %s (open it in a browser, or serve the folder: python3 -m http.server -d %s)\n", pagePath.c_str(),
         outDir.c_str());
  return kExitOk;
}

}  // namespace qrx_tool
