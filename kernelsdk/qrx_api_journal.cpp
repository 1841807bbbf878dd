// The journal family: the writer's journal interval, and recovery of a file a writer did not
// finish from its journal. Recovery replays the journal into a new writer through the exported
// writer functions, so that the rebuilt file is exactly what the writer makes of those calls.
// Its own codes are made by the journal module (0xB0), which owns the byte; the writer's and
// reader's codes pass through unchanged.

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernelsdk/file_encode.h"
#include "kernelsdk/journal.h"
#include "kernelsdk/qrx_api_check.h"
#include "kernelsdk/qrx_api_role.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// A journaled tile of one scan.
struct JournaledTile {
  bool onPlane = false;   // journaled as a tile of a focal plane (kPlaneTile)
  uint32_t position = 0;  // that plane's position
  uint32_t x = 0;
  uint32_t y = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
};

// Tiles by scan, then by plane and place: a tile written twice keeps its last record.
using TileKey = std::tuple<bool, uint32_t, uint32_t, uint32_t>;  // onPlane, position, y, x
using TilesByScan = std::map<uint32_t, std::map<TileKey, JournaledTile>>;

// Releases a writer that may not have been flushed.
struct WriterOwner {
  QrxFormatFileObj* fp = nullptr;
  ~WriterOwner() {
    if (fp != nullptr) {
      DestroyQrxWriter(fp);
    }
  }
};

// Feeds the journaled tiles of `scan` whose bytes are whole to the writer.
[[nodiscard]] uint32_t FeedTiles(QrxFormatFileObj* w, FILE* damaged, const QrxConfigInfo& cfg, const TilesByScan& tiles,
                                 uint32_t scan, QrxRecoverReport& report) {
  const auto found = tiles.find(scan);
  if (found == tiles.end()) {
    return QRX_OK;
  }
  std::vector<uint8_t> bytes;
  for (const auto& entry : found->second) {
    const JournaledTile& t = entry.second;
    if (!qrxjournal::ReadTile(damaged, t.offset, t.length, t.crc, bytes)) {
      report.tilesDamaged++;
      continue;
    }
    QrxImageInfo tile{};
    tile.x = t.x;
    tile.y = t.y;
    tile.width = cfg.tileWidth;
    tile.height = cfg.tileHeight;
    tile.data = bytes.data();
    tile.dataLen = t.length;
    QRX_RETURN_IF_ERROR(t.onPlane ? QrxWriteImageToPlane(w, t.position, &tile) : QrxWriteImageSingle(w, &tile));
    report.tilesRecovered++;
  }
  return QRX_OK;
}

// Replays the journal's records into the writer `w`, tiles after the regions of their scan.
[[nodiscard]] uint32_t Replay(QrxFormatFileObj* w, FILE* damaged, const qrxjournal::Contents& contents,
                              const TilesByScan& tiles, QrxRecoverReport& report) {
  int64_t scan = -1;
  QrxConfigInfo cfg{};
  for (const qrxjournal::Record& record : contents.records) {
    qrxjournal::Fields f(record.payload);
    switch (record.type) {
      case qrxjournal::kConfig: {
        if (scan >= 0) {
          QRX_RETURN_IF_ERROR(FeedTiles(w, damaged, cfg, tiles, static_cast<uint32_t>(scan), report));
        }
        cfg = QrxConfigInfo{};
        cfg.tileWidth = f.U32();
        cfg.tileHeight = f.U32();
        cfg.imageWidth = f.U32();
        cfg.imageHeight = f.U32();
        cfg.scanRatio = f.F32();
        cfg.downsamplingRatio = f.F32();
        cfg.mpp = f.F32();
        QRX_RETURN_IF_ERROR(QrxSetScanConfig(w, &cfg));
        ++scan;
        break;
      }
      case qrxjournal::kRegion: {
        const uint32_t x = f.U32(), y = f.U32(), width = f.U32(), height = f.U32();
        QRX_RETURN_IF_ERROR(QrxAddRoiInfo(w, x, y, width, height));
        break;
      }
      case qrxjournal::kScanner: {
        QrxScannerInfo info{};
        char* const fields[] = {info.manufacturer, info.modelName, info.serialNumber, info.softwareVersion};
        for (char* field : fields) {
          const std::string text = f.Text();
          memcpy(field, text.data(), std::min(text.size(), sizeof(info.manufacturer)));
        }
        QRX_RETURN_IF_ERROR(QrxWriteEquipInfo(w, &info));
        break;
      }
      case qrxjournal::kPicture: {
        const uint32_t kind = f.U32(), width = f.U32(), height = f.U32();
        const std::vector<uint8_t> data = f.Rest();
        const uint8_t* bytes = data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data();
        const auto size = static_cast<uint32_t>(data.size());
        if (kind == 0) {
          QRX_RETURN_IF_ERROR(QrxWriteLabelImg(w, width, height, size, bytes));
        } else if (kind == 1) {
          QRX_RETURN_IF_ERROR(QrxWritePrevImg(w, width, height, size, bytes));
        } else if (kind == 2) {
          QRX_RETURN_IF_ERROR(QrxWriteThumbImg(w, width, height, size, bytes));
        }
        break;
      }
      case qrxjournal::kPrivate: {
        QrxPrivateInfo info{};
        info.uid = f.U32();
        std::vector<uint8_t> data = f.Rest();
        data.push_back(0);  // a non-null pointer for an empty entry
        info.data = data.data();
        info.length = static_cast<uint32_t>(data.size() - 1);
        if (info.uid != QRX_UID_RECOVERED) {
          QRX_RETURN_IF_ERROR(QrxWritePrivateInfo(w, &info));
        }
        break;
      }
      case qrxjournal::kPlanes: {
        const uint32_t count = f.U32();
        std::vector<QrxFocalPlane> planes;
        for (uint32_t i = 0; i < count && f.Ok() && i < QRX_MAX_FOCAL_PLANES; ++i) {
          QrxFocalPlane plane{};
          plane.position = f.U32();
          plane.distanceUm = f.F32();
          planes.push_back(plane);
        }
        QRX_RETURN_IF_ERROR(QrxSetFocalPlanes(w, static_cast<uint32_t>(planes.size()), planes.data()));
        break;
      }
      case qrxjournal::kCoding: {
        const uint32_t quality = f.U32(), sampling = f.U32();
        QRX_RETURN_IF_ERROR(QrxSetTileCoding(w, quality, sampling));
        break;
      }
      default:
        break;  // tiles are fed per scan; unknown types are skipped
    }
  }
  if (scan < 0) {
    return qrxjournal::NothingToRecover("the journal", "no scan configuration");
  }
  return FeedTiles(w, damaged, cfg, tiles, static_cast<uint32_t>(scan), report);
}

// The journaled tiles of level 0, by scan and position.
TilesByScan CollectTiles(const qrxjournal::Contents& contents) {
  TilesByScan tiles;
  for (const qrxjournal::Record& record : contents.records) {
    if (record.type != qrxjournal::kTile && record.type != qrxjournal::kPlaneTile) {
      continue;
    }
    qrxjournal::Fields f(record.payload);
    JournaledTile t;
    t.onPlane = record.type == qrxjournal::kPlaneTile;
    // A plane tile names its plane where a tile of the scan's image names its level (always 0).
    const uint32_t scan = f.U32(), second = f.U32();
    const uint32_t level = t.onPlane ? 0 : second;
    t.position = t.onPlane ? second : 0;
    t.x = f.U32();
    t.y = f.U32();
    t.offset = f.U64();
    t.length = f.U32();
    t.crc = f.U32();
    if (f.Ok() && level == 0) {
      tiles[scan][TileKey{t.onPlane, t.position, t.y, t.x}] = t;
    }
  }
  return tiles;
}

// The bytes of the QRX_UID_RECOVERED entry.
std::vector<uint8_t> RecoveredMark(const QrxRecoverReport& report) {
  qrxjournal::Payload p;
  p.Bytes("QRC", 3).Bytes("\x01", 1).U32(report.tilesRecovered).U32(report.tilesDamaged).U64(report.bytesIgnored);
  return p.Data();
}

// Full-resolution tiles of the rebuilt file (the journaled ones and the fillers).
uint32_t Level0Tiles(const std::string& path) {
  QrxFormatFileObj* reader = nullptr;
  if (GetQrxReaderEx(path.c_str(), &reader) != QRX_OK) {
    return 0;
  }
  QrxLevelInfo info{};
  const uint32_t count = QrxGetLevelInfo(reader, 0, &info) == QRX_OK ? info.tileCount : 0;
  DestroyQrxReader(reader);
  return count;
}

[[nodiscard]] uint32_t Recover(const std::string& path, const std::string& outPath, QrxRecoverReport& report) {
  const std::string journalPath = qrxjournal::PathFor(path);
  qrxjournal::Contents contents;
  QRX_RETURN_IF_ERROR(qrxjournal::Read(journalPath, contents));
  report.records = static_cast<uint32_t>(contents.records.size());
  report.bytesIgnored = contents.ignoredBytes;
  uint32_t kind = 0;
  uint64_t size = 0;
  FILE* damaged = QrxOpenFileToRead(path.c_str(), &kind, &size);
  if (damaged == nullptr) {
    return qrxjournal::OpenFailed(path, kind);
  }
  struct Closer {
    FILE* f;
    ~Closer() { (void)QrxCloseFile(f); }
  } closer{damaged};

  const TilesByScan tiles = CollectTiles(contents);
  const std::string temp = outPath + ".recovering." + std::to_string(getpid());
  uint32_t ret = QRX_OK;
  {
    WriterOwner writer;
    writer.fp = GetQrxWriter(temp.c_str(), 2);
    if (writer.fp == nullptr) {
      return qrxjournal::CreateFailed(temp);
    }
    ret = QrxSetJournalInterval(writer.fp, 0);
    if (ret == QRX_OK) {
      ret = Replay(writer.fp, damaged, contents, tiles, report);
    }
    if (ret == QRX_OK && report.tilesRecovered == 0) {
      ret = qrxjournal::NothingToRecover(journalPath, "no tile whose bytes are whole");
    }
    if (ret == QRX_OK) {
      std::vector<uint8_t> mark = RecoveredMark(report);
      QrxPrivateInfo info{};
      info.uid = QRX_UID_RECOVERED;
      info.data = mark.data();
      info.length = static_cast<uint32_t>(mark.size());
      ret = QrxWritePrivateInfo(writer.fp, &info);
    }
    if (ret == QRX_OK) {
      ret = QrxFlushFile(writer.fp);
    }
  }
  if (ret == QRX_OK) {
    ret = qrxjournal::CommitFile(temp, outPath);
  }
  if (ret != QRX_OK) {
    (void)unlink(temp.c_str());
    return ret;
  }
  const uint32_t total = Level0Tiles(outPath);
  report.tilesMissing = total > report.tilesRecovered ? total - report.tilesRecovered : 0;
  if (outPath == path) {
    (void)unlink(journalPath.c_str());
  }
  QRX_LOG_INFO("recovered %s: %u tiles kept, %u missing, %u damaged, %" PRIu64 " journal bytes ignored\n",
               outPath.c_str(), report.tilesRecovered, report.tilesMissing, report.tilesDamaged, report.bytesIgnored);
  return QRX_OK;
}

}  // namespace

uint32_t QrxSetJournalInterval(QrxFormatFileObj* fp, uint32_t milliseconds) {
  QRX_CHECK_ARGS_OR_RETURN(fp == nullptr, qrxjournal::ArgumentRefused(), "fp=%p\n", QrxArg(fp));
  QrxWriter* writer = QrxWriterOf(fp);
  if (writer == nullptr) {
    return qrxjournal::WrongRole();
  }
  return writer->SetJournalInterval(milliseconds);
}

uint32_t QrxRecoverFile(const char* path, const char* outPath, QrxRecoverReport* report) {
  QRX_CHECK_ARGS_OR_RETURN(path == nullptr, qrxjournal::ArgumentRefused(), "path=%p\n", QrxArg(path));
  QrxRecoverReport local{};
  QrxRecoverReport& r = report != nullptr ? *report : local;
  r = QrxRecoverReport{};
  try {
    return Recover(path, outPath != nullptr ? outPath : path, r);
  } catch (...) {
    return qrxjournal::MemoryExhausted();
  }
}
