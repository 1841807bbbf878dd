// The order that makes a journal worth having after a power loss: a tile record reaches the
// journal's disk only after the tile bytes it points at reached the file's. A kill keeps the page
// cache, so no kill test can see this; here fdatasync is interposed instead. At each sync of the
// slide file, the file's size when the sync began is noted: every byte below it is durable once
// the sync returns. At each sync of the journal, every tile record in it must point below the
// size noted at the last completed sync of the slide file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernelsdk/journal.h"
#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {

struct Observed {
  std::mutex mutex;
  std::string data;          // the slide file being written
  std::string journal;       // its journal
  uint64_t durableData = 0;  // bytes of the slide file made durable so far
  int journalSyncs = 0;
  uint64_t recordsChecked = 0;
  std::vector<std::string> violations;
};

Observed& Seen() {
  static Observed observed;
  return observed;
}

std::string PathOf(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Every tile record of the journal on disk against the durable size of the slide file.
void CheckJournal(Observed& seen) {
  const int fd = open(seen.journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> j;
  uint8_t buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) j.insert(j.end(), buffer, buffer + n);
  close(fd);
  ++seen.journalSyncs;
  // The documented layout: a 16-byte head, then records of type and payload length (8 bytes),
  // the payload and a CRC (4 bytes).
  for (size_t pos = 16; j.size() - pos >= 12 && j.size() - pos - 12 >= Le32(&j[pos + 4]);
       pos += 12 + Le32(&j[pos + 4])) {
    if (Le32(&j[pos]) != qrxjournal::kTile) continue;
    const uint8_t* p = &j[pos + 8];  // scan, level, x, y, offset (u64), length, CRC
    const uint64_t end = Le64(p + 16) + Le32(p + 24);
    ++seen.recordsChecked;
    if (end > seen.durableData) {
      seen.violations.push_back("tile (" + std::to_string(Le32(p + 8)) + ", " + std::to_string(Le32(p + 12)) +
                                ") ends at " + std::to_string(end) + ", only " + std::to_string(seen.durableData) +
                                " bytes of the file were durable");
    }
  }
}

}  // namespace

// Stands in for the C library's fdatasync in this program (the library's calls come here).
extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  Observed& seen = Seen();
  const std::string path = PathOf(fd);
  struct stat st {};
  const bool isData = !seen.data.empty() && path == seen.data && fstat(fd, &st) == 0;
  const int result = real(fd);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    if (isData) {
      seen.durableData = std::max<uint64_t>(seen.durableData, static_cast<uint64_t>(st.st_size));
    } else if (!seen.journal.empty() && path == seen.journal) {
      CheckJournal(seen);
    }
  }
  return result;
}

TEST(JournalOrder, EveryTileRecordPointsAtBytesAlreadyDurable) {
  constexpr uint32_t kTile = 256;
  constexpr uint32_t kW = 8192, kH = 1024;
  const std::vector<SlideTile> tiles =
      CutTiles(MakeSyntheticImage(kW, kH, Pattern::kPhoto, 3), 0, 0, kW, kH, kTile, kTile, 85);
  TempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  const std::string path = std::string(real) + "/order.qrx";
  {
    std::lock_guard<std::mutex> lock(Seen().mutex);
    Seen().data = path;
    Seen().journal = path + ".journal";
  }
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(QrxSetJournalInterval(w, 20), 0u);
  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = kW;
  cfg.imageHeight = kH;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w, 0, 0, kW, kH), 0u);
  for (const SlideTile& t : tiles) {
    QrxImageInfo info{t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
    ASSERT_EQ(QrxWriteImageSingle(w, &info), 0u);
    usleep(2000);  // several syncs happen while the tiles arrive
  }
  ASSERT_EQ(QrxFlushFile(w), 0u);
  DestroyQrxWriter(w);

  std::lock_guard<std::mutex> lock(Seen().mutex);
  EXPECT_GE(Seen().journalSyncs, 3);
  EXPECT_GE(Seen().recordsChecked, tiles.size());  // every tile was journaled and checked at least once
  EXPECT_TRUE(Seen().violations.empty()) << Seen().violations.front();
}
