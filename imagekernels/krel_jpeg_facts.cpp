/*
 * Walks a JPEG stream marker by marker and derives whether it can be reused as it stands, and
 * which quality and chroma sampling it was coded with. KrelReadJpegFacts resets the record and
 * passes it to ReadSegments, which collects tables and frame in local state up to the first scan
 * header and then lets ReadScanData look for the end of the data. Damage travels as a text, the
 * empty string meaning none. The remaining functions judge the filled record or its tables, so the
 * reading has to come first.
 */
#include "imagekernels/krel_jpeg_facts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imagekernels/krel_jpeg_tables.h"
#include "imagekernels/krel_simp_jpeg.h"

namespace {

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDht = 0xC4, kSof0 = 0xC0, kApp14 = 0xEE;

// The range C0 to CF also holds DHT (C4), JPG (C8) and DAC (CC), which carry no frame header.
bool IsStartOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDht && m != 0xC8 && m != 0xCC; }
bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Which table ids have been defined so far; ReadSegments checks them against what the scan refers
// to.
struct Tables {
  bool quant[4] = {};
  bool dc[4] = {};
  bool ac[4] = {};
};

struct Frame {
  uint8_t ids[4] = {};
  uint8_t quantTable[4] = {};
};

// ---- marker segments ----

const char* ReadQuantTables(const uint8_t* p, size_t n, Tables* tables, uint16_t (*natural)[64]) {
  // One segment may hold several tables: two 8-bit ones make n = 130, and each round consumes 65
  // bytes. The loop condition guarantees that p[0] exists.
  while (n > 0) {
    const uint32_t precision = p[0] >> 4, id = p[0] & 15;
    const size_t bytes = precision == 0 ? 64 : 128;
    if (precision > 1 || id > 3 || n < 1 + bytes) return "a quantisation table is cut short or malformed";
    for (int k = 0; k < 64; ++k) {
      const uint16_t value = precision == 0 ? p[1 + k] : static_cast<uint16_t>(p[1 + 2 * k] << 8 | p[2 + 2 * k]);
      // The stream lists values in zig-zag order, so k = 2 lands at index 8, the start of the
      // second row. A later table with the same id replaces the earlier one.
      natural[id][krelSimpJpegNaturalOrder[k]] = value;
    }
    tables->quant[id] = true;
    p += 1 + bytes;
    n -= 1 + bytes;
  }
  return "";
}

const char* ReadHuffmanTables(const uint8_t* p, size_t n, Tables* tables) {
  while (n > 0) {
    if (n < 17) return "a Huffman table is cut short";
    const uint32_t cls = p[0] >> 4, id = p[0] & 15;
    size_t symbols = 0;
    for (int i = 1; i <= 16; ++i) symbols += p[i];
    // The 16 counts give the length of the symbol list, so a table with 12 symbols takes 17 + 12 =
    // 29 bytes. Only the presence of the table is recorded.
    if (cls > 1 || id > 3 || symbols > 256 || n < 17 + symbols) return "a Huffman table is cut short or malformed";
    (cls == 0 ? tables->dc : tables->ac)[id] = true;
    p += 17 + symbols;
    n -= 17 + symbols;
  }
  return "";
}

const char* ReadFrame(const uint8_t* p, size_t n, KrelJpegFacts* facts, Frame* frame) {
  if (n < 6) return "the frame header is cut short";
  facts->height = static_cast<uint32_t>(p[1]) << 8 | p[2];
  facts->width = static_cast<uint32_t>(p[3]) << 8 | p[4];
  facts->components = p[5];
  if (p[0] != 8 || facts->width == 0 || facts->height == 0) return "the frame has no size or is not 8-bit";
  // The length must match exactly: 9 bytes for one component, 15 for three. Any other component
  // count ends the reading here.
  if ((facts->components != 1 && facts->components != 3) || n != 6 + 3u * facts->components) {
    return "the frame's component list is malformed";
  }
  for (uint32_t c = 0; c < facts->components; ++c) {
    const uint8_t* comp = p + 6 + 3 * c;
    const uint32_t h = comp[1] >> 4, v = comp[1] & 15;
    // One byte holds both factors, so 0x22 means 2x2. The limit on comp[2] keeps quantTable a
    // valid index into the four-entry table arrays used at the scan header.
    if (h < 1 || h > 4 || v < 1 || v > 4 || comp[2] > 3) return "a component's sampling or table is out of range";
    frame->ids[c] = comp[0];
    frame->quantTable[c] = comp[2];
    if (c == 0) {
      facts->lumaH = h;
      facts->lumaV = v;
    } else if (h != 1 || v != 1) {
      facts->chromaOneByOne = false;
    }
  }
  if (facts->components == 3 && frame->ids[0] == 'R' && frame->ids[1] == 'G' && frame->ids[2] == 'B') {
    facts->colourTransformed = false;
  }
  return "";
}

// ---- the entropy-coded data: every 0xFF is stuffed, a restart marker, or the final EOI ----

// What follows the 0xFF at `i`: false to go on (stuffing, a restart marker, a fill byte), else
// the end of the scan, with the reason in facts->why when the stream is not whole.
bool MarkerEndsScan(const uint8_t* data, size_t length, size_t i, KrelJpegFacts* facts) {
  // The caller guarantees i + 1 < length. After a fill byte the scan goes on to the next 0xFF, so
  // FF FF D9 is still recognised as the end marker.
  const uint8_t m = data[i + 1];
  if (m == 0 || IsRestart(m) || m == 0xFF) return false;  // 0xFF: a fill byte before a marker
  if (m == kEoi) {
    if (i + 2 != length) {
      snprintf(facts->why, sizeof(facts->why), "bytes follow the end-of-image marker");
      return true;
    }
    facts->singleScan = true;
    return true;
  }
  // facts->why stays empty here, and nothing behind this marker is examined.
  if (m == kSos || m == kDht || m == kDqt || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
    facts->singleScan = false;  // another scan follows: a whole stream, though not one to pass through
    return true;
  }
  snprintf(facts->why, sizeof(facts->why), "a marker byte 0xFF 0x%02X inside the scan", m);
  return true;
}

void ReadScanData(const uint8_t* data, size_t length, size_t at, KrelJpegFacts* facts) {
#ifdef __SSE2__
  // Sixteen bytes at a time: a 0xFF is rare in entropy-coded data, so most blocks hold none.
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  // The bound is 17, not 16, because a 0xFF in the last byte of a block makes MarkerEndsScan read
  // the byte after it.
  for (; at + 17 <= length; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    for (uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, ff))); mask != 0;
         mask &= mask - 1) {
      if (MarkerEndsScan(data, length, at + static_cast<size_t>(__builtin_ctz(mask)), facts)) return;
    }
  }
#endif
  // Takes the last 16 bytes or fewer after the SSE2 loop, or the whole scan without SSE2. A lone
  // 0xFF as the final byte has no follower and falls through to the missing-end message.
  for (; at + 1 < length; ++at) {
    if (data[at] != 0xFF) continue;
    if (MarkerEndsScan(data, length, at, facts)) return;
  }
  snprintf(facts->why, sizeof(facts->why), "the stream ends without its end-of-image marker");
}

// The header segments from the SOI up to the scan (and the scan itself unless `headerOnly`); the
// reason of damage, or "" when whole so far (facts->why is filled by the caller).
const char* ReadSegments(const uint8_t* data, size_t length, KrelJpegFacts* facts, bool headerOnly) {
  if (length < 4 || data[0] != 0xFF || data[1] != kSoi) return "not a JPEG stream (no start-of-image marker)";
  Tables tables;
  uint16_t quant[4][64] = {};  // natural order, by table id
  Frame frame;
  bool frameSeen = false;
  size_t at = 2;
  while (true) {
    if (at + 2 > length || data[at] != 0xFF) return "the marker segments are cut short or malformed";
    while (at + 2 < length && data[at + 1] == 0xFF) ++at;  // fill bytes
    const uint8_t m = data[at + 1];
    // These markers carry no length field, so the two bytes after them must not be read as one.
    if (m == kSoi || m == kEoi || IsRestart(m) || m == 0x01 || m == 0x00) {
      return "a stray marker among the header segments";
    }
    if (at + 4 > length) return "the marker segments are cut short";
    // The length counts its own two bytes: a segment with one 8-bit quantisation table says 67,
    // leaving n = 65.
    const size_t segment = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    if (segment < 2 || at + 2 + segment > length) return "a marker segment runs past the end of the stream";
    const uint8_t* p = data + at + 4;
    const size_t n = segment - 2;
    const char* why = "";
    if (m == kDqt) {
      why = ReadQuantTables(p, n, &tables, quant);
    } else if (m == kDht) {
      why = ReadHuffmanTables(p, n, &tables);
    } else if (IsStartOfFrame(m)) {
      if (frameSeen) return "two frame headers";
      frameSeen = true;
      why = ReadFrame(p, n, facts, &frame);
      // Returning before baseline is set leaves the table and scan facts at their defaults, so
      // KrelPassableAsYCbCr refuses the stream.
      if (why[0] == '\0' && m != kSof0) return "";  // not baseline: whole as far as we read
      facts->baseline = true;
    } else if (m == kApp14 && n >= 12 && memcmp(p, "Adobe", 5) == 0) {
      // Byte 11 of the Adobe segment is its transform code; 0 means the components were stored
      // without a colour transform.
      if (p[11] == 0) facts->colourTransformed = false;
    } else if (m == kSos) {
      if (!frameSeen) return "a scan before the frame header";
      // One count byte, two bytes per component and three closing bytes: a scan of three
      // components has n = 10.
      if (n < 1 || n != 4 + 2u * p[0] || p[0] < 1 || p[0] > 4) return "the scan header is malformed";
      bool allTables = true;
      for (uint32_t c = 0; c < facts->components; ++c) allTables = allTables && tables.quant[frame.quantTable[c]];
      for (uint32_t s = 0; s < p[0]; ++s) {
        const uint8_t td = p[2 + 2 * s] >> 4, ta = p[2 + 2 * s] & 15;
        allTables = allTables && td < 4 && ta < 4 && tables.dc[td] && tables.ac[ta];
      }
      facts->tablesInStream = allTables;
      // The two tables the quality is judged by are those of the luma and the first chroma component.
      for (uint32_t c = 0; c < 2 && c < facts->components; ++c) {
        // The copy waits for the scan header because tables may be defined after the frame header.
        // A missing table leaves quantSeen false, which makes the quality estimate 0.
        if (!tables.quant[frame.quantTable[c]]) continue;
        memcpy(facts->quant[c], quant[frame.quantTable[c]], sizeof(facts->quant[c]));
        facts->quantSeen[c] = true;
      }
      const bool interleavedAll = p[0] == facts->components;
      if (headerOnly) {
        facts->singleScan = interleavedAll;
        return "";
      }
      ReadScanData(data, length, at + 2 + segment, facts);
      // ReadScanData sets singleScan only on an end marker that closes the stream; the scan must
      // also hold as many components as the frame.
      facts->singleScan = facts->singleScan && interleavedAll;
      return "";
    }
    if (why[0] != '\0') return why;
    // Segments not handled above, such as comments, are stepped over by their length alone.
    at += 2 + segment;
  }
}
}  // namespace

const char* KrelReadJpegFacts(const uint8_t* data, size_t length, KrelJpegFacts* facts, bool headerOnly) {
  *facts = KrelJpegFacts();
  const char* why = ReadSegments(data, length, facts, headerOnly);
  // ReadScanData writes its reason straight into facts->why, so an empty result must not overwrite
  // it. The returned pointer lies inside the caller's record and lives as long as that does.
  if (why[0] != '\0') snprintf(facts->why, sizeof(facts->why), "%s", why);
  return facts->why;
}

// After a headerOnly read, singleScan rests on the scan header alone, so true then says nothing
// about the scan data. A luma factor of 3 is refused.
bool KrelPassableAsYCbCr(const KrelJpegFacts* facts) {
  const KrelJpegFacts& f = *facts;
  return f.baseline && f.components == 3 && f.chromaOneByOne && f.singleScan && f.tablesInStream &&
         f.colourTransformed && (f.lumaH == 1 || f.lumaH == 2 || f.lumaH == 4) &&
         (f.lumaV == 1 || f.lumaV == 2 || f.lumaV == 4);
}

uint32_t KrelEstimateQuality(const uint16_t* luma, const uint16_t* chroma, KrelQualityRule rule) {
  const uint16_t* base[2] = {krelSimpStdLuminanceQuantTbl, krelSimpStdChrominanceQuantTbl};
  const uint16_t* table[2] = {luma, chroma};
  if (rule == KREL_QUALITY_HEADER) {
    uint32_t sum[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < 64; ++i) {
        sum[t] +=
            static_cast<uint32_t>((100 * static_cast<int32_t>(table[t][i]) - 50) / static_cast<int32_t>(base[t][i]));
      }
    }
    // An average of 48 gives (200 - 48) / 2 = 76, reported as 75; an average of 200 gives 5000 /
    // 200 = 25.
    const uint32_t average = (sum[0] / 64 + sum[1] / 64) / 2;
    const uint32_t q = average > 100 ? 5000 / average : (200 - average) / 2;
    return q / 5 * 5;
  }
  uint32_t best = 0;
  uint64_t bestDistance = UINT64_MAX;
  for (uint32_t q = 1; q <= 100; ++q) {
    const uint32_t scale = q < 50 ? 5000 / q : 200 - 2 * q;
    uint64_t distance = 0;
    for (int i = 0; i < 64; ++i) {
      for (int t = 0; t < 2; ++t) {
        // Repeats the IJG scaling with its rounding: at q = 75 the scale is 50, and a base of 16
        // becomes 850 / 100 = 8. At q = 100 the scale is 0 and the clamp makes every entry 1.
        uint32_t expected = (base[t][i] * scale + 50) / 100;
        expected = expected < 1 ? 1 : expected > 255 ? 255 : expected;
        distance += static_cast<uint64_t>(std::abs(static_cast<int>(expected) - static_cast<int>(table[t][i])));
      }
    }
    if (distance <= bestDistance) {  // ties go to the higher quality
      bestDistance = distance;
      best = q;
    }
  }
  return best;
}

uint32_t KrelEstimateQuality(const KrelJpegFacts* facts) {
  // A grey stream has no second table and ends here. The nearest search yields 1 to 100, so 0 is
  // free to mean no estimate.
  if (!facts->quantSeen[0] || !facts->quantSeen[1]) return 0;
  return KrelEstimateQuality(facts->quant[0], facts->quant[1], KREL_QUALITY_NEAREST);
}

// On false, `coding` is left untouched.
bool KrelCodingOfFacts(const KrelJpegFacts* facts, KrelStreamCoding* coding) {
  if (facts->why[0] != '\0' || !KrelPassableAsYCbCr(facts)) return false;
  const uint32_t quality = KrelEstimateQuality(facts);
  if (quality == 0) return false;
  coding->quality = quality;
  if (facts->lumaH == 1 && facts->lumaV == 1) {
    coding->samplingFactor = KREL_DOWNSAMPLE_444;
  } else if (facts->lumaH == 2 && facts->lumaV == 2) {
    coding->samplingFactor = KREL_DOWNSAMPLE_420;
  } else {
    // Takes 2x1 and the remaining accepted factors, such as 4x1 or 1x2.
    coding->samplingFactor = KREL_DOWNSAMPLE_422;
  }
  return true;
}

bool KrelReadStreamCoding(const uint8_t* data, size_t length, KrelStreamCoding* coding) {
  KrelJpegFacts facts;
  // The result can be ignored because KrelCodingOfFacts tests facts.why itself.
  KrelReadJpegFacts(data, length, &facts);
  return KrelCodingOfFacts(&facts, coding);
}
