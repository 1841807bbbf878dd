// The writer's journal and recovery: a writer killed at random moments (SIGKILL of a child
// process) leaves a file and a journal from which QrxRecoverFile rebuilds a readable slide
// holding every full-resolution tile journaled long enough before the kill, byte for byte; a torn
// or damaged journal is read up to its last whole record; the journal's bytes follow the
// documented layout; the journal is removed when the file is complete or abandoned.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernelsdk/file_decode.h"
#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "utils/qrx_crc32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTile = 512;
// Four down-sampling blocks side by side, each one row of eight tiles.
constexpr uint32_t kRegionW = 16384;
constexpr uint32_t kRegionH = 512;
constexpr uint32_t kIntervalMs = 100;

QrxConfigInfo Config() {
  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = kRegionW;
  cfg.imageHeight = kRegionH;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  return cfg;
}

const std::vector<SlideTile>& Tiles() {
  static const std::vector<SlideTile> tiles =
      CutTiles(MakeSyntheticImage(kRegionW, kRegionH, Pattern::kPhoto, 21), 0, 0, kRegionW, kRegionH, kTile, kTile, 80);
  return tiles;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The record boundaries of a journal, walked by the documented layout alone.
std::vector<size_t> RecordStarts(const std::vector<uint8_t>& j) {
  std::vector<size_t> starts;
  size_t pos = 16;
  while (j.size() - pos >= 12 && j.size() - pos - 12 >= Le32(&j[pos + 4])) {
    starts.push_back(pos);
    pos += 12 + Le32(&j[pos + 4]);
  }
  return starts;
}

// Sets up a writer of the fixture's slide with metadata; `tiles` of them written.
void StartSlide(QrxFormatFileObj* w, uint32_t interval) {
  ASSERT_EQ(QrxSetJournalInterval(w, interval), 0u);
  QrxScannerInfo scanner{};
  strcpy(scanner.manufacturer, "Maker");
  strcpy(scanner.serialNumber, "SN-42");
  ASSERT_EQ(QrxWriteEquipInfo(w, &scanner), 0u);
  const std::vector<uint8_t>& label = Tiles()[3].jpeg;
  ASSERT_EQ(QrxWriteLabelImg(w, kTile, kTile, static_cast<uint32_t>(label.size()), label.data()), 0u);
  uint8_t priv[] = {1, 2, 3, 4, 5};
  QrxPrivateInfo info{};
  info.uid = 0xFF001234u;
  info.data = priv;
  info.length = sizeof(priv);
  ASSERT_EQ(QrxWritePrivateInfo(w, &info), 0u);
  const QrxConfigInfo cfg = Config();
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w, 0, 0, kRegionW, kRegionH), 0u);
}

uint32_t WriteTile(QrxFormatFileObj* w, const SlideTile& t) {
  QrxImageInfo info{};
  info.x = t.x;
  info.y = t.y;
  info.width = t.w;
  info.height = t.h;
  info.data = const_cast<uint8_t*>(t.jpeg.data());
  info.dataLen = static_cast<uint32_t>(t.jpeg.size());
  return QrxWriteImageSingle(w, &info);
}

// A child process writing the fixture's slide, `pause` microseconds between tiles, telling its
// progress on `fd` (one byte per tile written) and then waiting to be killed. Never returns.
[[noreturn]] void WriterChild(const std::string& path, int fd, useconds_t pause) {
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
  if (w == nullptr) {
    _exit(3);
  }
  StartSlide(w, kIntervalMs);
  for (const SlideTile& t : Tiles()) {
    if (WriteTile(w, t) != 0) {
      _exit(4);
    }
    const char tick = 't';
    if (write(fd, &tick, 1) != 1) {
      _exit(5);
    }
    usleep(pause);
  }
  for (;;) {
    sleep(1);
  }
}

// Runs a writer child and kills it with SIGKILL `killAfterMs` after its start (or `afterAll` ms
// after its last tile when killAfterMs is 0). Returns when each tile was written (ms since start,
// -1 for tiles never written) and the kill time.
struct KillRun {
  std::vector<int64_t> writtenAt;
  int64_t killedAt = 0;
};

KillRun RunAndKill(const std::string& path, int64_t killAfterMs, int64_t afterAll, useconds_t pause) {
  (void)Tiles();  // cut before forking, so that the child only writes
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    WriterChild(path, fds[1], pause);
  }
  close(fds[1]);
  KillRun run;
  run.writtenAt.assign(Tiles().size(), -1);
  size_t written = 0;
  auto now = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  int64_t deadline = killAfterMs > 0 ? killAfterMs : 60000;
  while (now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(1, deadline - now()))) > 0) {
      char tick = 0;
      if (read(fds[0], &tick, 1) != 1) {
        break;  // the child died on its own
      }
      run.writtenAt[written++] = now();
      if (killAfterMs == 0 && written == Tiles().size()) {
        deadline = now() + afterAll;
      }
    }
  }
  run.killedAt = now();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer child ended by itself, status " << status;
  return run;
}

// Stored level-0 tiles of a recovered file, compared with the fixture: the set of tile indices
// whose bytes are the fixture's, byte for byte. Every level of the file is read and decoded.
std::set<size_t> CheckRecovered(const std::string& path) {
  std::set<size_t> equal;
  QrxFormatFileObj* r = nullptr;
  EXPECT_EQ(GetQrxReaderEx(path.c_str(), &r), 0u);
  if (r == nullptr) {
    return equal;
  }
  for (size_t i = 0; i < Tiles().size(); ++i) {
    const SlideTile& t = Tiles()[i];
    QrxImageInfo stored{};
    EXPECT_EQ(QrxReadStoredTile(r, 0, t.x, t.y, &stored), 0u) << i;
    if (stored.data != nullptr && std::vector<uint8_t>(stored.data, stored.data + stored.dataLen) == t.jpeg) {
      equal.insert(i);
    }
    QrxDestroyImage(&stored);
  }
  uint32_t levels = 0;
  EXPECT_EQ(QrxGetLayerNum(r, &levels), 0u);
  for (uint32_t level = 0; level < levels; ++level) {
    uint32_t count = 0;
    EXPECT_EQ(QrxGetTileRecords(r, level, nullptr, 0, &count), 0u);
    std::vector<QrxTileRecord> records(count);
    EXPECT_EQ(QrxGetTileRecords(r, level, records.data(), count, &count), 0u);
    for (const QrxTileRecord& rec : records) {
      QrxImageInfo stored{};
      QrxJpegHeader header{};
      if (QrxReadStoredTile(r, level, rec.x, rec.y, &stored) != 0 ||
          QrxGetJpegHeader(stored.data, stored.dataLen, &header) != 0) {
        ADD_FAILURE() << "level " << level << " tile " << rec.x << "," << rec.y << " cannot be read";
        QrxDestroyImage(&stored);
        continue;
      }
      std::vector<uint8_t> pixels(static_cast<size_t>(header.width) * header.height * 3);
      EXPECT_EQ(QrxDecodeJpeg(stored.data, stored.dataLen, QRX_ROUNDING_PYRAMID, pixels.data(), header.width * 3u), 0u)
          << "level " << level << " tile " << rec.x << "," << rec.y;
      QrxDestroyImage(&stored);
    }
  }
  DestroyQrxReader(r);
  return equal;
}

// The bytes of every stored tile of `level`, by position.
std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> LevelTiles(const std::string& path, uint32_t level) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> out;
  QrxFormatFileObj* r = GetQrxReader(path.c_str());
  if (r == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  uint32_t count = 0;
  EXPECT_EQ(QrxGetTileRecords(r, level, nullptr, 0, &count), 0u);
  std::vector<QrxTileRecord> records(count);
  EXPECT_EQ(QrxGetTileRecords(r, level, records.data(), count, &count), 0u);
  for (const QrxTileRecord& rec : records) {
    QrxImageInfo stored{};
    EXPECT_EQ(QrxReadStoredTile(r, level, rec.x, rec.y, &stored), 0u);
    out[{rec.x, rec.y}] = std::vector<uint8_t>(stored.data, stored.data + stored.dataLen);
    QrxDestroyImage(&stored);
  }
  DestroyQrxReader(r);
  return out;
}

// A file written in one go, without journal, from the fixture's tiles of `keep`.
void WriteReference(const std::string& path, const std::set<size_t>& keep) {
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(w, nullptr);
  StartSlide(w, 0);
  for (size_t i : keep) {
    ASSERT_EQ(WriteTile(w, Tiles()[i]), 0u);
  }
  ASSERT_EQ(QrxFlushFile(w), 0u);
  DestroyQrxWriter(w);
}

// Index of the block (left to right) of tile `i`.
uint32_t BlockOf(size_t i) {
  uint32_t bw = 0, bh = 0;
  EXPECT_EQ(QrxGetDownsamplingBlock(kTile, kTile, 2, &bw, &bh), 0u);
  return Tiles()[i].x / bw;
}

TEST(JournalRecovery, KilledAfterEveryTileKeepsEveryTileAndRebuildsTheLevelsAsTheWriterWould) {
  TempDir dir;
  const std::string path = dir.File("scan.qrx");
  RunAndKill(path, 0, 3 * kIntervalMs + 700, 0);
  ASSERT_TRUE(FileExists(path + ".journal"));
  const std::string out = dir.File("out.qrx");
  QrxRecoverReport report{};
  ASSERT_EQ(QrxRecoverFile(path.c_str(), out.c_str(), &report), 0u);
  EXPECT_EQ(report.tilesRecovered, Tiles().size());
  EXPECT_EQ(report.tilesMissing, 0u);
  EXPECT_EQ(report.tilesDamaged, 0u);
  EXPECT_EQ(report.bytesIgnored, 0u);
  EXPECT_EQ(CheckRecovered(out).size(), Tiles().size());
  // Another output leaves the damaged file and its journal as they were.
  EXPECT_TRUE(FileExists(path + ".journal"));
  EXPECT_TRUE(FileExists(path));

  // The oracle: the same tiles and metadata written in one go give the same lower levels.
  std::set<size_t> all;
  for (size_t i = 0; i < Tiles().size(); ++i) all.insert(i);
  const std::string ref = dir.File("ref.qrx");
  WriteReference(ref, all);
  for (uint32_t level = 1; level < 4; ++level) {
    EXPECT_EQ(LevelTiles(out, level), LevelTiles(ref, level)) << "level " << level;
  }

  // Metadata as journaled, and the mark of a recovered file.
  QrxFormatFileObj* r = GetQrxReader(out.c_str());
  ASSERT_NE(r, nullptr);
  QrxScannerInfo scanner{};
  ASSERT_EQ(QrxReadScannerInfo(r, &scanner), 0u);
  EXPECT_STREQ(scanner.manufacturer, "Maker");
  EXPECT_STREQ(scanner.serialNumber, "SN-42");
  QrxImageInfo label{};
  ASSERT_EQ(QrxReadLabel(r, &label), 0u);
  EXPECT_EQ(std::vector<uint8_t>(label.data, label.data + label.dataLen), Tiles()[3].jpeg);
  QrxDestroyImage(&label);
  QrxPrivateInfo priv{};
  priv.uid = 0xFF001234u;
  ASSERT_EQ(QrxReadPrivateInfo(r, &priv), 0u);
  EXPECT_EQ(std::vector<uint8_t>(priv.data, priv.data + priv.length), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  QrxDestroyPrivateInfo(&priv);
  QrxPrivateInfo mark{};
  mark.uid = QRX_UID_RECOVERED;
  ASSERT_EQ(QrxReadPrivateInfo(r, &mark), 0u);
  ASSERT_EQ(mark.length, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mark.data), 4), std::string("QRC\x01", 4));
  EXPECT_EQ(Le32(mark.data + 4), Tiles().size());
  QrxDestroyPrivateInfo(&mark);
  DestroyQrxReader(r);

  // In place: the file is replaced and its journal removed.
  ASSERT_EQ(QrxRecoverFile(path.c_str(), nullptr, &report), 0u);
  EXPECT_FALSE(FileExists(path + ".journal"));
  EXPECT_EQ(CheckRecovered(path).size(), Tiles().size());
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.qrx", "ref.qrx", "scan.qrx"}));
}

TEST(JournalRecovery, KilledAtRandomMomentsKeepsEveryTileJournaledBeforeTheInterval) {
  // Generous for the block's own work and the two syncs on a loaded machine.
  constexpr int64_t kSlackMs = 1500;
  std::mt19937 random(20261218);
  size_t sureTiles = 0;  // tiles the runs held to the promise, over all runs
  for (int run = 0; run < 5; ++run) {
    TempDir dir;
    const std::string path = dir.File("scan.qrx");
    const int64_t killAfter = std::uniform_int_distribution<int64_t>(200, 2600)(random);
    const KillRun k = RunAndKill(path, killAfter, 0, 60000);
    const std::string out = dir.File("out.qrx");
    QrxRecoverReport report{};
    const uint32_t ret = QrxRecoverFile(path.c_str(), out.c_str(), &report);
    // The blocks whose last tile was written long enough before the kill.
    std::set<uint32_t> sureBlocks;
    std::map<uint32_t, int64_t> blockDone;  // when its last tile was written; -1 if one never was
    for (size_t i = 0; i < Tiles().size(); ++i) {
      const uint32_t b = BlockOf(i);
      const bool unfinished = k.writtenAt[i] < 0 || (blockDone.count(b) != 0 && blockDone[b] < 0);
      blockDone[b] = unfinished ? -1 : std::max(blockDone[b], k.writtenAt[i]);
    }
    for (const auto& [b, done] : blockDone) {
      if (done >= 0 && done + kIntervalMs + kSlackMs < k.killedAt) sureBlocks.insert(b);
    }
    if (ret != 0) {
      // Only a kill before any tile reached the journal leaves nothing to rebuild.
      EXPECT_EQ(QrxErrorKind(ret), QRX_ERROR_KIND_STATE) << "run " << run;
      EXPECT_TRUE(sureBlocks.empty()) << "run " << run << " killed at " << k.killedAt;
      EXPECT_FALSE(FileExists(out));
      continue;
    }
    const std::set<size_t> equal = CheckRecovered(out);
    EXPECT_EQ(report.tilesRecovered, equal.size()) << "run " << run;
    EXPECT_EQ(report.tilesRecovered + report.tilesMissing, Tiles().size()) << "run " << run;
    for (size_t i = 0; i < Tiles().size(); ++i) {
      if (sureBlocks.count(BlockOf(i))) {
        ++sureTiles;
        EXPECT_TRUE(equal.count(i)) << "run " << run << ": tile " << i << " of a block done at "
                                    << blockDone[BlockOf(i)] << " ms lost by a kill at " << k.killedAt << " ms";
      }
    }
  }
  // The kill moments reach past the first blocks: the promise was put to the test.
  EXPECT_GT(sureTiles, 0u);
}

// A file of two scan configurations, its writer gone without a flush. Tiles reach the image at
// position 0 of the last configuration, so a later configuration ends the tiles of the first one;
// recovery gives back both configurations with their regions, and the first one's tiles byte for
// byte, as a writer flushed after the same calls would have.
void WriteTwoScans(QrxFormatFileObj* w, uint32_t interval) {
  StartSlide(w, interval);
  for (const SlideTile& t : Tiles()) {
    ASSERT_EQ(WriteTile(w, t), 0u);
  }
  QrxConfigInfo cfg = Config();
  cfg.imageWidth = 4096;
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w, 512, 0, 2048, kTile), 0u);
}

TEST(JournalRecovery, EveryScanConfigurationOfAFileComesBack) {
  TempDir dir;
  const std::string path = dir.File("two.qrx");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
    if (w == nullptr) _exit(3);
    WriteTwoScans(w, kIntervalMs);
    if (testing::Test::HasFailure()) _exit(4);
    usleep((3 * kIntervalMs + 700) * 1000);  // the syncer journals every completed block
    _exit(0);                                // no flush, no destructor: as if the power went
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(FileExists(path + ".journal"));

  const std::string out = dir.File("out.qrx");
  QrxRecoverReport report{};
  ASSERT_EQ(QrxRecoverFile(path.c_str(), out.c_str(), &report), 0u);
  EXPECT_EQ(report.tilesRecovered, Tiles().size());
  EXPECT_EQ(CheckRecovered(out).size(), Tiles().size());

  const std::string ref = dir.File("ref.qrx");
  {
    QrxFormatFileObj* w = GetQrxWriter(ref.c_str(), 2);
    ASSERT_NE(w, nullptr);
    WriteTwoScans(w, 0);
    ASSERT_EQ(QrxFlushFile(w), 0u);
    DestroyQrxWriter(w);
  }
  QrxFormatFileObj* recovered = GetQrxReader(out.c_str());
  QrxFormatFileObj* reference = GetQrxReader(ref.c_str());
  ASSERT_NE(recovered, nullptr);
  ASSERT_NE(reference, nullptr);
  const QrxReader& got = *recovered->AsReader();
  const QrxReader& want = *reference->AsReader();
  ASSERT_EQ(got.scanResults.size(), 2u);
  ASSERT_EQ(want.scanResults.size(), 2u);
  for (uint32_t scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE("scan " + std::to_string(scan));
    EXPECT_EQ(got.scanResults[scan].config.imageWidth, want.scanResults[scan].config.imageWidth);
    std::vector<RoiInfo> gotRois, wantRois;
    ASSERT_EQ(got.GetRoiInfos(gotRois, scan, 0), 0u);
    ASSERT_EQ(want.GetRoiInfos(wantRois, scan, 0), 0u);
    ASSERT_EQ(gotRois.size(), wantRois.size());
    for (size_t i = 0; i < gotRois.size(); ++i) {
      EXPECT_EQ(gotRois[i].startX, wantRois[i].startX);
      EXPECT_EQ(gotRois[i].startY, wantRois[i].startY);
      EXPECT_EQ(gotRois[i].width, wantRois[i].width);
      EXPECT_EQ(gotRois[i].height, wantRois[i].height);
    }
    const auto& gotFrames = got.scanResults[scan].images.at(0).frames;
    const auto& wantFrames = want.scanResults[scan].images.at(0).frames;
    ASSERT_EQ(gotFrames.size(), wantFrames.size());
    for (size_t level = 0; level < gotFrames.size(); ++level) {
      EXPECT_EQ(gotFrames[level].tiles.size(), wantFrames[level].tiles.size()) << "level " << level;
    }
  }
  DestroyQrxReader(recovered);
  DestroyQrxReader(reference);
}

// A journal cut or damaged: the records before the damage are kept, nothing after it.
TEST(JournalRecovery, TornOrDamagedJournalIsReadUpToItsLastWholeRecord) {
  TempDir dir;
  const std::string path = dir.File("scan.qrx");
  RunAndKill(path, 0, 3 * kIntervalMs + 700, 0);
  const std::vector<uint8_t> journal = ReadAll(path + ".journal");
  const std::vector<size_t> starts = RecordStarts(journal);
  ASSERT_GT(starts.size(), Tiles().size());
  const size_t firstTile = starts.size() - Tiles().size();
  ASSERT_EQ(Le32(&journal[starts[firstTile]]), 7u);

  struct Case {
    const char* name;
    size_t damagedRecord;  // index of the first record lost
    bool truncate;         // cut inside it, else flip a byte of its payload and keep the rest
  };
  const Case cases[] = {
      {"last record torn", starts.size() - 1, true},
      {"a tile record in the middle damaged", firstTile + 10, false},
      {"the first tile record damaged", firstTile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = journal;
    const size_t at = starts[c.damagedRecord];
    if (c.truncate) {
      bytes.resize(journal.size() - 3);
    } else {
      bytes[at + 9] ^= 0x40;
    }
    WriteAll(path + ".journal", bytes);
    const std::string out = dir.File("out.qrx");
    QrxRecoverReport report{};
    const uint32_t ret = QrxRecoverFile(path.c_str(), out.c_str(), &report);
    const size_t kept = c.damagedRecord - firstTile;
    EXPECT_EQ(report.records, c.damagedRecord);
    EXPECT_EQ(report.bytesIgnored, bytes.size() - at);
    if (kept == 0) {
      EXPECT_EQ(QrxErrorKind(ret), QRX_ERROR_KIND_STATE);
      continue;
    }
    ASSERT_EQ(ret, 0u);
    EXPECT_EQ(report.tilesRecovered, kept);
    EXPECT_EQ(report.tilesMissing, Tiles().size() - kept);
    EXPECT_EQ(CheckRecovered(out).size(), kept);
  }
  WriteAll(path + ".journal", journal);
}

TEST(JournalRecovery, TileBytesThatNoLongerMatchTheirRecordAreLeftOut) {
  TempDir dir;
  const std::string path = dir.File("scan.qrx");
  RunAndKill(path, 0, 3 * kIntervalMs + 700, 0);
  const std::vector<uint8_t> journal = ReadAll(path + ".journal");
  const std::vector<size_t> starts = RecordStarts(journal);
  // The offset of the fifth tile record's bytes, from its payload (scan, level, x, y, offset).
  const size_t rec = starts[starts.size() - Tiles().size() + 4];
  const uint64_t offset = Le32(&journal[rec + 8 + 16]) | static_cast<uint64_t>(Le32(&journal[rec + 8 + 20])) << 32;
  std::vector<uint8_t> file = ReadAll(path);
  ASSERT_LT(offset + 100, file.size());
  file[offset + 100] ^= 0xFF;
  WriteAll(path, file);
  QrxRecoverReport report{};
  ASSERT_EQ(QrxRecoverFile(path.c_str(), dir.File("out.qrx").c_str(), &report), 0u);
  EXPECT_EQ(report.tilesDamaged, 1u);
  EXPECT_EQ(report.tilesRecovered, Tiles().size() - 1);
  EXPECT_EQ(report.tilesMissing, 1u);
  EXPECT_EQ(CheckRecovered(dir.File("out.qrx")).size(), Tiles().size() - 1);
}

// The head and a configuration record, byte for byte as documented; the CRC from the library's
// table-driven routine.
TEST(JournalLayout, HeadAndRecordsAreTheDocumentedBytes) {
  TempDir dir;
  const std::string path = dir.File("layout.qrx");
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(QrxSetJournalInterval(w, 20), 0u);
  const QrxConfigInfo cfg = Config();
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w, 0, 0, 1024, 512), 0u);
  std::vector<uint8_t> j;
  for (int i = 0; i < 100 && j.size() < 16 + 40 + 28; ++i) {
    usleep(20000);
    j = ReadAll(path + ".journal");
  }
  const uint8_t head[16] = {'Q', 'R', 'X', 'J', 'R', 'N', 'L', 0, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(j.size(), 16u + 40u + 28u);
  EXPECT_EQ(std::vector<uint8_t>(j.begin(), j.begin() + 16), std::vector<uint8_t>(head, head + 16));
  std::vector<uint8_t> config = {1, 0, 0, 0, 28, 0, 0, 0};
  for (uint32_t v : {kTile, kTile, kRegionW, kRegionH}) {
    for (int b = 0; b < 4; ++b) config.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  for (float f : {40.0f, 2.0f, 0.25f}) {
    uint32_t v = 0;
    memcpy(&v, &f, 4);
    for (int b = 0; b < 4; ++b) config.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  const uint32_t crc = QrxCrc32(config.data(), config.size());
  for (int b = 0; b < 4; ++b) config.push_back(static_cast<uint8_t>(crc >> (8 * b)));
  EXPECT_EQ(std::vector<uint8_t>(j.begin() + 16, j.begin() + 56), config);
  const std::vector<uint8_t> region = {2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(j.begin() + 56, j.begin() + 80), region);
  EXPECT_EQ(Le32(&j[80]), QrxCrc32(region.data(), region.size()));
  DestroyQrxWriter(w);
}

// Where the journal is and is not, for each way a writer ends.
TEST(JournalLifecycle, TheJournalLivesExactlyWhileTheFileCanNeedIt) {
  struct Case {
    const char* name;
    uint32_t interval;
    int end;  // 0 flush, 1 stop, 2 destroy unflushed
  };
  const Case cases[] = {
      {"flushed", 1000, 0},
      {"stopped", 1000, 1},
      {"destroyed unflushed", 1000, 2},
      {"turned off and flushed", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("s.qrx");
    QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(FileExists(path + ".journal"));
    ASSERT_EQ(QrxSetJournalInterval(w, c.interval), 0u);
    EXPECT_EQ(FileExists(path + ".journal"), c.interval != 0);
    const QrxConfigInfo cfg = Config();
    ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w, 0, 0, kTile, kTile), 0u);
    ASSERT_EQ(WriteTile(w, Tiles()[0]), 0u);
    // Once a tile was written the interval stays as it is.
    EXPECT_EQ(QrxErrorKind(QrxSetJournalInterval(w, 5)), QRX_ERROR_KIND_STATE);
    if (c.end == 0) {
      ASSERT_EQ(QrxFlushFile(w), 0u);
    } else if (c.end == 1) {
      ASSERT_EQ(QrxStopWrite(w), 0u);
    }
    DestroyQrxWriter(w);
    // The file itself stays (complete, or with the zero header of an abandoned scan).
    EXPECT_EQ(dir.List(), std::vector<std::string>{"s.qrx"});
  }
}

TEST(JournalLifecycle, ADeviceGetsNoJournal) {
  QrxFormatFileObj* w = GetQrxWriter("/dev/null", 1);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(FileExists("/dev/null.journal"));
  DestroyQrxWriter(w);
  EXPECT_FALSE(FileExists("/dev/null.journal"));
}

TEST(JournalLifecycle, ATurnedOffJournalStaysOffAndRecoveryWithoutJournalSaysWhy) {
  TempDir dir;
  const std::string path = dir.File("s.qrx");
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(QrxSetJournalInterval(w, 0), 0u);
  EXPECT_EQ(QrxErrorKind(QrxSetJournalInterval(w, 100)), QRX_ERROR_KIND_STATE);
  DestroyQrxWriter(w);
  QrxRecoverReport report{};
  const uint32_t ret = QrxRecoverFile(path.c_str(), nullptr, &report);
  EXPECT_EQ(QrxErrorKind(ret), QRX_ERROR_KIND_NOT_FOUND);
  EXPECT_EQ(ret >> 24, 0xB0u);
  EXPECT_EQ(QrxErrorKind(QrxRecoverFile(nullptr, nullptr, nullptr)), QRX_ERROR_KIND_INVALID);
  // A file that is not a journal.
  WriteAll(path + ".journal", std::vector<uint8_t>(64, 'x'));
  EXPECT_EQ(QrxErrorKind(QrxRecoverFile(path.c_str(), nullptr, &report)), QRX_ERROR_KIND_NOT_CONTAINER);
}

}  // namespace
