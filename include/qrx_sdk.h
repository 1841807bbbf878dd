/*
 * libqrx_sdk: writer and reader of digital-pathology slide container files.
 *
 * A container file holds a tiled, multi-resolution pyramid of JPEG tiles of the scanned regions,
 * three attached pictures (label, preview, thumbnail), scanner and scan metadata, and private
 * entries under tags chosen by the calling application.
 *
 * Handles. Every function works on an opaque handle (`QrxFormatFileObj*`). A writer handle comes
 * from GetQrxWriter and goes back through DestroyQrxWriter; a reader handle comes from
 * GetQrxReader and goes back through DestroyQrxReader. Functions are reentrant across handles.
 * On one writer handle the setters and tile calls serialise themselves; QrxFlushFile,
 * QrxStopWrite and DestroyQrxWriter must not overlap any other call on the same handle. On one
 * reader handle the query functions may run on several threads at once. A handle must not be
 * destroyed while another thread is inside one of its functions. A handle of the other role (a
 * reader given to a writer function, or a writer to a reader function) is refused after the
 * argument checks and before anything is done: one line beginning "check handle role error! "
 * goes to the standard error stream and the function returns a code of module 0xA4, kind 0xFD.
 * DestroyQrxWriter and DestroyQrxReader release a handle of either role (a writer as
 * DestroyQrxWriter does), with a warning line on standard error when the role is the other one.
 *
 * Result codes. Every function with a uint32_t result returns 0 on success, otherwise a code of
 * 32 bits: module byte (bits 31..24), source line of the failing check (23..8) and kind (7..0).
 *   Module bytes: 0xA0 writer, 0xA1 reader, 0xA2 shared handle code, 0xA3 data entry,
 *                 0xA4 this interface, 0xA5 pixel reader, 0xA6 region drawing (memory only),
 *                 0xA8 the reader's record fields, 0xAA tools family (slide functions), 0xAB
 *                 tools family (codec functions), 0xAC opening, 0xAE level coding, 0xB0 write
 *                 journal and recovery, 0xB1 writer summary, 0xE5..0xEF image kernels.
 *   Kinds: 0xFB memory, 0xFC invalid argument or data, 0xFD state (duplicate, overlap, missing
 *          record, earlier failure, call out of order), 0xFE read failure, 0xFF create or write
 *          failure; 0xF5..0xFA name why a file could not be used (QRX_ERROR_KIND_* below).
 * A null pointer argument (and the few counts named below) is refused before anything else is
 * done: one line beginning "check input param error! " goes to the standard error stream and the
 * function returns a code of module 0xA4, kind 0xFC. No C++ exception leaves any function.
 *
 * Ownership. Every buffer passed in stays the caller's; the library copies what it keeps before
 * the call returns. Every buffer the library hands out (the `data` of a QrxImageInfo filled by a
 * reader function, the `data` of a QrxPrivateInfo filled by QrxReadPrivateInfo) must be released
 * with QrxDestroyImage or QrxDestroyPrivateInfo, never with the caller's own allocator.
 *
 * Records below have a fixed byte layout (64-bit Linux, little-endian); every byte is defined.
 */
#ifndef QRX_SDK_H
#define QRX_SDK_H

#include <stddef.h>
#include <stdint.h>

#if defined(QRX_BUILDING_LIBRARY)
#define QRX_API __attribute__((visibility("default")))
#else
#define QRX_API
#endif

#ifdef __cplusplus
class QrxFormatFileObj;
extern "C" {
#else
/* The handle: opaque to callers. */
typedef struct QrxFormatFileObj QrxFormatFileObj;
#endif

/* A tile given to the writer, a region asked of the reader, or an attached picture returned by
 * the reader. 32 bytes. */
typedef struct QrxImageInfo {
  uint32_t x;        /* offset 0: left pixel of the tile or region (0 in a returned picture) */
  uint32_t y;        /* offset 4: top pixel (0 in a returned picture) */
  uint32_t width;    /* offset 8: pixels */
  uint32_t height;   /* offset 12: pixels */
  uint8_t* data;     /* offset 16: a JPEG stream */
  uint32_t dataLen;  /* offset 24: bytes at data */
  uint32_t reserved; /* offset 28: zero in records the library fills */
} QrxImageInfo;

/* A private entry: caller-defined bytes under a tag 0xFF000000..0xFFFFFFFF. 24 bytes. */
typedef struct QrxPrivateInfo {
  uint32_t uid;      /* offset 0: the tag */
  uint32_t padding0; /* offset 4 */
  uint8_t* data;     /* offset 8: the bytes */
  uint32_t length;   /* offset 16: number of bytes */
  uint32_t padding1; /* offset 20 */
} QrxPrivateInfo;

/* A region of interest in pixels of the full-resolution frame. 16 bytes. */
typedef struct RoiInfo {
  uint32_t startX; /* offset 0 */
  uint32_t startY; /* offset 4 */
  uint32_t width;  /* offset 8 */
  uint32_t height; /* offset 12 */
} RoiInfo;

/* The scanner strings. Each field holds text up to its first zero byte or its 256th byte (a
 * text of exactly 256 characters has no terminating zero). 1024 bytes. */
typedef struct QrxScannerInfo {
  char manufacturer[256];    /* offset 0 */
  char modelName[256];       /* offset 256 */
  char serialNumber[256];    /* offset 512 */
  char softwareVersion[256]; /* offset 768 */
} QrxScannerInfo;

/* The scan configuration. 32 bytes. QrxSetScanConfig reads every field except
 * downsamplingMode; QrxReadConfig fills all of them and zeroes the reserved bytes. */
typedef struct QrxConfigInfo {
  uint32_t tileWidth;       /* offset 0: width of a full-resolution tile, 1..65536 */
  uint32_t tileHeight;      /* offset 4: height of a full-resolution tile, 1..65536 */
  uint32_t imageWidth;      /* offset 8: 1..2^27 */
  uint32_t imageHeight;     /* offset 12: 1..2^27 */
  float scanRatio;          /* offset 16: magnification of the full-resolution frame, > 0 */
  uint8_t downsamplingMode; /* offset 20 */
  uint8_t reserved[3];      /* offset 21 */
  float downsamplingRatio;  /* offset 24: 2 or 4, the ratio between neighbouring levels */
  float mpp;                /* offset 28: micrometres per pixel of the full-resolution frame */
} QrxConfigInfo;

/* ---------------------------------------------------------------------------------------------
 * Writer family. Order of use: GetQrxWriter; QrxWriteEquipInfo (before the first tile, or it does
 * not reach the file); QrxSetScanConfig (before any region or tile); QrxAddRoiInfo for every
 * region (before its tiles); QrxWriteLabelImg / QrxWritePrevImg / QrxWriteThumbImg /
 * QrxWritePrivateInfo at any time before the flush; QrxWriteImageSingle or QrxWriteImageMulti for
 * every tile; QrxFlushFile; DestroyQrxWriter. QrxStopWrite abandons a scan at any point.
 * ------------------------------------------------------------------------------------------- */

/* Creates the file `fileName` (created or truncated, 128 zero bytes) and a writer handle with
 * `parallelNum` worker threads, clamped to the machine's hardware thread count (with the line
 * "warning! parallelNum(%u) is large than maxParallelNum(%u)\n" on standard error). Returns the
 * handle, or null: a null file name ("check input param error! fileName=%p\n"), a parallel number
 * of 0 ("check input param error! parallelNum=%u\n"), a file that cannot be created, or exhausted
 * memory or threads. */
QRX_API QrxFormatFileObj* GetQrxWriter(const char* fileName, uint32_t parallelNum);

/* Stops an unflushed scan (waiting for its background tasks), prints the timing table to the
 * log and releases the handle. A file that was never flushed keeps an all-zero header. A null
 * handle prints "check input param error! fp=%p\n" and returns. */
QRX_API void DestroyQrxWriter(QrxFormatFileObj* fp);

/* Stores the four scanner strings (each up to its first zero byte, never past its 256 bytes).
 * `scannerInfo` stays the caller's. Check line "check input param error! fp=%p, scannerInfo=%p\n".
 * Returns 0. */
QRX_API uint32_t QrxWriteEquipInfo(QrxFormatFileObj* fp, const QrxScannerInfo* scannerInfo);

/* Store (or replace) the label, preview or thumbnail picture: `dataLen` bytes of a JPEG stream at
 * `data`, declared `width` x `height`. The bytes are copied; `data` stays the caller's. Check line
 * "check input param error! fp=%p, data=%p\n". Returns 0, or kind 0xFB (0xA0) when the copy cannot
 * be allocated. */
QRX_API uint32_t QrxWriteLabelImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen,
                                  const uint8_t* data);
QRX_API uint32_t QrxWritePrevImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen,
                                 const uint8_t* data);
QRX_API uint32_t QrxWriteThumbImg(QrxFormatFileObj* fp, uint32_t width, uint32_t height, uint32_t dataLen,
                                  const uint8_t* data);

/* Validates the configuration (tile and image sizes, scanRatio, ratio 2 or 4) and builds the
 * pyramid: each call appends one scan result. Check line "check input param error! fp=%p,
 * cfg=%p\n". Returns 0; kind 0xFC (0xA0) for an invalid configuration; kind 0xFD after the write
 * was stopped or the file flushed. */
QRX_API uint32_t QrxSetScanConfig(QrxFormatFileObj* fp, const QrxConfigInfo* cfg);

/* Adds a region of interest {x, y, width, height} (full-resolution pixels) to the first image of
 * the last scan result. Regions must not touch or overlap. Check line "check input param error!
 * fp=%p\n". Returns 0; kind 0xFD (0xA0) without a scan configuration, for a colliding region or
 * after stop/flush; kind 0xFC for a region whose right or bottom edge passes 2^32 - 1 or whose
 * grid would be unreasonably large. */
QRX_API uint32_t QrxAddRoiInfo(QrxFormatFileObj* fp, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

/* Writes one full-resolution JPEG tile whose top-left pixel is (x, y). The record and the
 * `dataLen` bytes at `data` are copied before the call returns. A tile whose JPEG size differs
 * from its slot is cropped or padded with white and re-encoded. Check line "check input param
 * error! fp=%p, tile=%p\n", also for a null `data` or a `dataLen` above 0x200000. Returns 0 or a
 * code of the writer (0xA0, kinds 0xFB/0xFC/0xFD) or of the JPEG kernels; once a background task
 * failed, every later tile call fails with kind 0xFD. */
QRX_API uint32_t QrxWriteImageSingle(QrxFormatFileObj* fp, const QrxImageInfo* tile);

/* Calls QrxWriteImageSingle for each of the `count` records in order and returns the first
 * nonzero code (earlier tiles stay written); 0 when all succeed or `count` is 0. Check line
 * "check input param error! fp=%p, tiles=%p\n". */
QRX_API uint32_t QrxWriteImageMulti(QrxFormatFileObj* fp, uint32_t count, const QrxImageInfo* tiles);

/* Stores one private entry: `length` bytes at `data` under the tag `uid` (0xFF000000 or above),
 * copied. Check line "check input param error! fp=%p, privInfo=%p\n", also for a null `data`.
 * Returns 0; kind 0xFC (0xA0) for a tag below 0xFF000000; kind 0xFD for a tag already stored;
 * kind 0xFB when the copy cannot be allocated. */
QRX_API uint32_t QrxWritePrivateInfo(QrxFormatFileObj* fp, const QrxPrivateInfo* privInfo);

/* Finishes the scan (white filler tiles for unscanned tiles, every pyramid level completed, all
 * background tasks waited for), then writes the pictures, the record tree, the header and the
 * private entries and closes the file. Check line "check input param error! fp=%p\n". Returns 0,
 * or the first failure: kind 0xFD (0xA0) when no tile was written, a background task failed, the
 * write was stopped or already flushed; kind 0xFF (0xA0) when a write, seek or close of the file
 * failed (for example a full disk); kind 0xFB for exhausted memory. */
QRX_API uint32_t QrxFlushFile(QrxFormatFileObj* fp);

/* Abandons the scan: waits for its background tasks and discards the pyramid and the pictures;
 * nothing more is written and the file keeps an all-zero header. Check line "check input param
 * error! fp=%p\n". Returns 0, or kind 0xFD (0xA0) when the write was already stopped. */
QRX_API uint32_t QrxStopWrite(QrxFormatFileObj* fp);

/* ---------------------------------------------------------------------------------------------
 * Reader family. Order of use: GetQrxReader; any query, any number of times; QrxDestroyImage and
 * QrxDestroyPrivateInfo for every buffer received; DestroyQrxReader.
 * ------------------------------------------------------------------------------------------- */

/* Opens and decodes the container file `fileName`. Returns the handle, or null ("fileName is
 * nullptr!\n" on standard error for a null name; a file that is missing or not a valid container
 * is reported in the log). */
QRX_API QrxFormatFileObj* GetQrxReader(const char* fileName);

/* Releases a reader handle. A null handle prints "fp is nullptr!\n" and returns. */
QRX_API void DestroyQrxReader(QrxFormatFileObj* fp);

/* The caller's storage for GetQrxReaderFromIo: a slide anywhere (memory, an archive, a cloud
 * client). `readAt` may be called from many threads at once at any offset. 32 bytes. */
typedef struct QrxIoSource {
  void* user; /* offset 0: handed to every callback */
  /* offset 8: stores the total bytes of the slide in `*size`; 0 on success, non-zero on failure */
  int (*size)(void* user, uint64_t* size);
  /* offset 16: copies up to `length` bytes at `offset` into `buffer`; returns the count copied (0 at
   * the end; fewer is allowed and asked again for the rest), negative on failure. A count above
   * `length` is a failure. */
  int64_t (*readAt)(void* user, uint64_t offset, uint64_t length, void* buffer);
  /* offset 24: optional; called exactly once, when the library no longer needs `user` */
  void (*release)(void* user);
} QrxIoSource;

/* Opens and decodes a slide read through `io` (copied; `io` itself may go away after the call).
 * Once the record has both `size` and `readAt`, the library owns `user`: `release` is called
 * exactly once, by DestroyQrxReader, or before this function returns null when opening fails.
 * Returns the handle, or null (a null `io` or a missing callback prints "check input param
 * error! io=%p\n"; a failing callback or invalid data is reported in the log). */
QRX_API QrxFormatFileObj* GetQrxReaderFromIo(const QrxIoSource* io);

/* Options of GetQrxReaderFromUrlEx; zero in a field takes its default. 32 bytes. */
typedef struct QrxUrlOptions {
  uint32_t connectTimeoutMs; /* offset 0: connecting (default 10000) */
  uint32_t stallTimeoutMs;   /* offset 4: a transfer without progress for this long fails (default 30000) */
  uint64_t cacheBytes;       /* offset 8: bound of the byte-range cache (default 64 MiB) */
  uint32_t retries;          /* offset 16: retries of a reset connection or a 5xx answer (default 3) */
  uint32_t connections;      /* offset 20: connections run in parallel by one read (default 8) */
  uint64_t reserved;         /* offset 24: zero */
} QrxUrlOptions;

/* Opens and decodes the slide at an http:// or https:// URL with range requests, without
 * downloading it: the first request reads the header and learns the size, a second the index
 * (unless the first held it). Later reads fetch neighbouring tiles of one read in one request
 * and independent runs in parallel; every response must match the object opened (same size and
 * ETag), so a slide replaced on the server is an error, never mixed bytes. Credentials and query
 * strings of the URL never appear in a message. Returns the handle, or null with the reason in
 * the log. */
QRX_API QrxFormatFileObj* GetQrxReaderFromUrl(const char* url);

/* GetQrxReaderFromUrl with `options` (may be null: all defaults) and, on failure, a one-line
 * reason (with the HTTP status where there was one) in `error` (capacity `errorCap` bytes,
 * always terminated; may be null). */
QRX_API QrxFormatFileObj* GetQrxReaderFromUrlEx(const char* url, const QrxUrlOptions* options, char* error,
                                                size_t errorCap);

/* Fills the 1024 bytes of `scannerInfo` (zeroed first) with the four scanner strings; a string
 * longer than 256 bytes leaves its field all zero. Check line "check input param error! fp=%p,
 * scannerInfo=%p\n". Returns 0 or the reader's code. */
QRX_API uint32_t QrxReadScannerInfo(QrxFormatFileObj* fp, QrxScannerInfo* scannerInfo);

/* Fills `cfg` (zeroed first) with the configuration of the first scan; untouched on failure.
 * Check line "check input param error! fp=%p, cfg=%p\n". Returns 0 or the reader's code. */
QRX_API uint32_t QrxReadConfig(QrxFormatFileObj* fp, QrxConfigInfo* cfg);

/* Stores the number of pyramid levels of the first image in `layerNum`. Check line "check input
 * param error! fp=%p, layerNum=%p\n". Returns 0 or the reader's code. */
QRX_API uint32_t QrxGetLayerNum(QrxFormatFileObj* fp, uint32_t* layerNum);

/* Reads the region {x, y, width, height} of `img` at the level whose magnification equals
 * `scale`, as a JPEG stream in a new buffer: on success `data` holds it and `dataLen` its length;
 * the caller releases `data` with QrxDestroyImage. A request needing more than 0x3FFFFFFF bytes
 * (width x height x 3 + 0x4000) is refused with "QrxReadImg request image is too big! ..." on
 * standard error, kind 0xFC. Check line "check input param error! fp=%p, img=%p\n". Returns 0,
 * kind 0xFC/0xFB (0xA4) or the reader's code. */
QRX_API uint32_t QrxReadImg(QrxFormatFileObj* fp, QrxImageInfo* img, float scale);

/* Stores the number of regions of interest of the first image in `roiNum`. Check line "check
 * input param error! fp=%p, roiNum=%p\n". Returns 0 or the reader's code. */
QRX_API uint32_t QrxGetRoiNum(QrxFormatFileObj* fp, uint32_t* roiNum);

/* Copies the first min(`roiNum`, number of regions) regions into `rois` (capacity `roiNum`).
 * Check line "check input param error! fp=%p, rois=%p\n". Returns 0 or the reader's code. */
QRX_API uint32_t QrxGetRoiInfos(QrxFormatFileObj* fp, RoiInfo* rois, uint32_t roiNum);

/* Return the label, preview or thumbnail picture as stored: the record is zeroed, then `width`,
 * `height`, `data` (a new buffer, released with QrxDestroyImage) and `dataLen` are set. Check lines
 * "check input param error! fp=%p, labelImg=%p\n", "... prevImg=%p\n", "... thumbImg=%p\n".
 * Returns 0, kind 0xFB (0xA4), or the reader's code (kind 0xFD for an absent picture). */
QRX_API uint32_t QrxReadLabel(QrxFormatFileObj* fp, QrxImageInfo* labelImg);
QRX_API uint32_t QrxReadPreview(QrxFormatFileObj* fp, QrxImageInfo* prevImg);
QRX_API uint32_t QrxReadThumb(QrxFormatFileObj* fp, QrxImageInfo* thumbImg);

/* Copies the private entry whose tag is `privInfo->uid`: `data` is set to null first, then to a
 * new buffer (released with QrxDestroyPrivateInfo) and `length` to its size. Check line "check
 * input param error! fp=%p, privInfo=%p\n". Returns 0 or the reader's code (kind 0xFC for an
 * unknown tag). */
QRX_API uint32_t QrxReadPrivateInfo(QrxFormatFileObj* fp, QrxPrivateInfo* privInfo);

/* ---------------------------------------------------------------------------------------------
 * Pixels and tiles: the pyramid's levels, their tile index, the stored tiles themselves and raw
 * pixels of any rectangle, for viewers and analysis programs. A level is addressed by its number
 * (0 = full resolution, up to the count QrxGetLayerNum gives, minus one) and positions by pixels
 * of that level, as QrxReadImg addresses them at the level's magnification. These functions work
 * on reader handles and, like the queries above, may run on several threads of one handle at
 * once. Argument checks: a null pointer, a level not below the level count, and the sizes named
 * below are refused with one line beginning "check input param error! " on standard error and
 * a code of module 0xA4, kind 0xFC; nothing is written then. Other failures return codes of the
 * reader (0xA1) or of the pixel reader (0xA5), or of the JPEG kernels for a stored tile that
 * does not decode.
 * ------------------------------------------------------------------------------------------- */

/* One pyramid level. 48 bytes. `width` and `height` are the extent of the level's canvas in its
 * own pixels, as QrxReadImg addresses it: the right and bottom edges of its farthest regions of
 * interest. `tileWidth` and `tileHeight` are the size of a whole tile; the tiles at a region's
 * right and bottom edges are cut to the region. */
typedef struct QrxLevelInfo {
  uint32_t level;                 /* offset 0: 0 = full resolution */
  float magnification;            /* offset 4: the value QrxReadImg takes for this level */
  double downsample;              /* offset 8: full-resolution pixels per pixel of this level */
  uint32_t width, height;         /* offset 16: extent of the level's canvas */
  uint32_t tileWidth, tileHeight; /* offset 24: size of a whole tile */
  uint32_t tileCount;             /* offset 32: stored tiles of this level */
  uint32_t reserved;              /* offset 36: 0 */
  uint64_t bytes;                 /* offset 40: bytes of its stored tiles */
} QrxLevelInfo;

/* One stored tile. 32 bytes. */
typedef struct QrxTileRecord {
  uint32_t x, y, width, height; /* offset 0: the tile's rectangle in pixels of its level */
  uint64_t offset;              /* offset 16: absolute position of its JPEG stream in the file */
  uint32_t bytes;               /* offset 24: length of the stream */
  uint32_t reserved;            /* offset 28: 0 */
} QrxTileRecord;

/* Pixel formats of QrxReadRegionPixels: 3 or 4 interleaved bytes per pixel, in this order. */
enum { QRX_PIXEL_RGB = 0, QRX_PIXEL_RGBA = 1, QRX_PIXEL_BGRA = 2 };

/* Fills `info` (zeroed first) with the geometry of `level`. Check lines "check input param error!
 * fp=%p, info=%p\n" and "check input param error! level=%u, layerNum=%u\n". Returns 0 or the
 * reader's code (a file without an image has no levels). */
QRX_API uint32_t QrxGetLevelInfo(QrxFormatFileObj* fp, uint32_t level, QrxLevelInfo* info);

/* The tile index of `level`. With `records` null, stores the number of stored tiles of the level
 * in `count`. Otherwise copies the records of at most `capacity` tiles into `records`, row by row
 * from the top (by y, then by x), and stores how many it copied in `count`. The stored tiles are
 * those QrxReadImg and QrxReadRegionPixels draw: one per filled place of a region's tile grid.
 * Check lines "check input param error! fp=%p, count=%p\n" and the level line. Returns 0 or the
 * reader's code. */
QRX_API uint32_t QrxGetTileRecords(QrxFormatFileObj* fp, uint32_t level, QrxTileRecord* records, uint32_t capacity,
                                   uint32_t* count);

/* The stored JPEG stream of the tile of `level` whose top-left pixel is (x, y), byte for byte:
 * the record is zeroed, then `x`, `y`, `width`, `height` (the tile's rectangle), `data` (a new
 * buffer, released with QrxDestroyImage) and `dataLen` are set. Check lines "check input param
 * error! fp=%p, tile=%p\n" and the level line. Returns 0; kind 0xFD (0xA5) when no tile of the
 * level starts at (x, y); kind 0xFE when its bytes cannot be read from the file; kind 0xFB. */
QRX_API uint32_t QrxReadStoredTile(QrxFormatFileObj* fp, uint32_t level, uint32_t x, uint32_t y, QrxImageInfo* tile);

/* Writes the pixels of the rectangle {x, y, width, height} of `level`'s canvas to `out`: `height`
 * rows, `stride` bytes apart, of `width` pixels in `pixelFormat` (QRX_PIXEL_RGB, QRX_PIXEL_RGBA
 * or QRX_PIXEL_BGRA; bytes between a row's last pixel and the next row are not touched). The
 * rectangle may reach outside the canvas. Every pixel under a stored tile is that tile's pixel,
 * at the position QrxReadImg draws it; every other pixel (outside the regions, a tile that was
 * never stored, outside the canvas) is white. In RGBA and BGRA the alpha is 255 under a stored
 * tile and 0 elsewhere. The stored tiles are decoded with libjpeg's own rounding (accurate
 * integer inverse DCT, fancy up-sampling): the pixels are bit-identical to what the system
 * libjpeg decodes from the same tiles; no JPEG is encoded. A rectangle of zero width or height
 * writes nothing and returns 0. `out` stays the caller's; it must hold stride x (height - 1) +
 * width x bytes-per-pixel bytes. Check lines "check input param error! fp=%p, out=%p\n", the level
 * line, "check input param error! pixelFormat=%u\n" for an unknown format, and "check input
 * param error! width=%u, height=%u, stride=%zu\n" for a stride shorter than a row or a byte count
 * that overflows or passes 2^31. Returns 0 or the code of the tile that failed to read or
 * decode; after such a failure the content of `out` is undefined. */
QRX_API uint32_t QrxReadRegionPixels(QrxFormatFileObj* fp, uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                                     uint32_t height, uint32_t pixelFormat, uint8_t* out, size_t stride);

/* Bounds the handle's cache of decoded tiles to `bytes` (default 64 MiB; 0 turns it off and
 * releases it). QrxReadImg and QrxReadRegionPixels keep the tiles they decode in it, least
 * recently used out first; with it on a tile is decoded whole once and kept, with it off only the
 * part a rectangle needs is decoded. Check line "check input param error! fp=%p\n". Returns 0. */
QRX_API uint32_t QrxSetTileCacheLimit(QrxFormatFileObj* fp, uint64_t bytes);

/* ---------------------------------------------------------------------------------------------
 * Tools family: what programs beside a viewer need of a slide and of the library's JPEG codec —
 * the slide's bytes and identity (to copy it, or to notice that it changed), where its pixel data
 * lies and which private entries it holds, and the codec that encodes and decodes tiles as the
 * writer and the reader do. The functions taking a handle work on reader handles and may run on
 * several threads of one handle at once; the others (QrxGetDownsamplingBlock, QrxUrlForMessages
 * and the codec) need no handle and any thread may call them. Argument checks print one line beginning "check input
 * param error! " on standard error and return a code of module 0xAA (slide functions) or 0xAB (codec functions), kind
 * 0xFC; nothing is written then.
 * ------------------------------------------------------------------------------------------- */

/* The private entry `qrx create` stores: one line of text naming the input it was made from. */
#define QRX_UID_SOURCE_NOTE 0xFF000001u

/* Where a reader handle's bytes come from (QrxSourceInfo.kind). */
enum { QRX_SOURCE_FILE = 0, QRX_SOURCE_IO = 1, QRX_SOURCE_URL = 2 };

/* The size and identity of the slide a reader handle reads. 296 bytes. */
typedef struct QrxSourceInfo {
  uint32_t kind;      /* offset 0: QRX_SOURCE_FILE, QRX_SOURCE_IO or QRX_SOURCE_URL */
  uint32_t reserved0; /* offset 4: 0 */
  uint64_t size;      /* offset 8: total bytes, as found when the slide was opened */
  uint64_t device;    /* offset 16: local file only: device of the opened file (st_dev) */
  uint64_t inode;     /* offset 24: local file only: its inode (st_ino) */
  int64_t modifiedNs; /* offset 32: local file only: its modification time, ns since 1970 */
  char etag[256];     /* offset 40: URL only: the ETag the server gave at opening, zero-terminated
                         (empty when it gave none) */
} QrxSourceInfo;

/* Fills `info` (zeroed first) with the size and identity of the slide `fp` reads. For a local
 * file the identity is that of the file opened, even when the path now names another one. Check
 * line "check input param error! fp=%p, info=%p\n". Returns 0; kind 0xFD (0xAA) for a handle that
 * reads no slide (a writer); kind 0xFE when the local file can no longer be examined. */
QRX_API uint32_t QrxGetSourceInfo(QrxFormatFileObj* fp, QrxSourceInfo* info);

/* Copies the `length` bytes of the slide at `offset` into `buffer` (the caller's, at least
 * `length` bytes), byte for byte as they lie in the file, through the same positioned reads (or
 * range requests) the reader uses. Check lines "check input param error! fp=%p, buffer=%p\n" and
 * "check input param error! offset=%llu, length=%llu, size=%llu\n" for a range reaching past the
 * end of the slide. Returns 0 (also for a `length` of 0); kind 0xFD (0xAA) for a handle that reads
 * no slide; kind 0xFE when fewer bytes could be read (the content of `buffer` is then undefined). */
QRX_API uint32_t QrxReadSourceBytes(QrxFormatFileObj* fp, uint64_t offset, void* buffer, uint64_t length);

/* How the slide's first image is laid out in the file. 64 bytes. */
typedef struct QrxSlideLayout {
  uint64_t pixelDataOffset; /* offset 0: absolute position of the pixel data (every stored tile) */
  uint64_t pixelDataLength; /* offset 8: its length in bytes */
  uint32_t blockWidth;      /* offset 16: one down-sampling block (the tiles a next level is made
                               from at once), in pixels of its level */
  uint32_t blockHeight;     /* offset 20 */
  uint32_t privateCount;    /* offset 24: number of private entries */
  uint32_t reserved[9];     /* offset 28: 0 */
} QrxSlideLayout;

/* Fills `layout` (zeroed first). Check line "check input param error! fp=%p, layout=%p\n".
 * Returns 0; kind 0xFD (0xAA) for a handle that reads no slide or a slide without an image. */
QRX_API uint32_t QrxGetSlideLayout(QrxFormatFileObj* fp, QrxSlideLayout* layout);

/* The down-sampling block the writer uses for tiles of `tileWidth` x `tileHeight` and a `ratio`
 * of 2 or 4 between levels: the tiles of one block make the next levels at once, so a scan's
 * tiles should be small enough that a block holds at most 32 x 32 of them. Stores its size in
 * pixels in `blockWidth` and `blockHeight` (a multiple of the tile size). Needs no handle. Check
 * lines "check input param error! blockWidth=%p, blockHeight=%p\n" and "check input param error!
 * tileWidth=%u, tileHeight=%u, ratio=%u\n" (a tile side of 0 or a ratio other than 2 or 4).
 * Returns 0, or kind 0xFC (0xAA) for a block wider than 2^32 - 1 pixels. */
QRX_API uint32_t QrxGetDownsamplingBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio, uint32_t* blockWidth,
                                         uint32_t* blockHeight);

/* Writes `url` as the library's messages show it into `out` (capacity `outCap` bytes, always
 * terminated, cut to fit): scheme, host, port and path, without user, password, query or fragment
 * (presigned signatures); a text that is no URL gives "(url)". Needs no handle. Check line "check
 * input param error! url=%p, out=%p, outCap=%zu\n" (also for a capacity of 0). Returns 0. */
QRX_API uint32_t QrxUrlForMessages(const char* url, char* out, size_t outCap);

/* One pyramid level as the file stores it. 32 bytes. */
typedef struct QrxLevelLayout {
  uint32_t level;       /* offset 0: 0 = full resolution */
  uint32_t frameWidth;  /* offset 4: the level's frame: the whole scanned picture (QrxConfigInfo's
                           image size) at this level, divided by its downsample and rounded up */
  uint32_t frameHeight; /* offset 8 (QrxLevelInfo gives the canvas the reads address) */
  uint32_t tileCount;   /* offset 12: tiles the file lists for the level, a tile listed twice
                           counted twice (QrxLevelInfo counts one per filled place of a grid) */
  uint64_t bytes;       /* offset 16: their bytes */
  uint64_t reserved;    /* offset 24: 0 */
} QrxLevelLayout;

/* Fills `info` (zeroed first) with the stored layout of `level`. Check lines "check input param
 * error! fp=%p, info=%p\n" and "check input param error! level=%u, layerNum=%u\n". Returns 0;
 * kind 0xFD (0xAA) for a handle that reads no slide or a slide without an image. */
QRX_API uint32_t QrxGetLevelLayout(QrxFormatFileObj* fp, uint32_t level, QrxLevelLayout* info);

/* The private entries present, without their bytes. With `entries` null, stores their number in
 * `count`. Otherwise fills at most `capacity` records, by ascending tag, each with `uid` and
 * `length` set and `data` null (read the bytes with QrxReadPrivateInfo), and stores how many it
 * filled in `count`. Check line "check input param error! fp=%p, count=%p\n". Returns 0; kind
 * 0xFD (0xAA) for a handle that reads no slide. */
QRX_API uint32_t QrxGetPrivateTags(QrxFormatFileObj* fp, QrxPrivateInfo* entries, uint32_t capacity, uint32_t* count);

/* Chroma sampling of a JPEG stream (and of a level's tiles: QrxLevelCoding). 444: one chroma
 * sample per luminance sample; 422: one per two across; 420: one per two across and two down.
 * QRX_SAMPLING_UNKNOWN: any other layout, or a grey stream. */
enum { QRX_SAMPLING_UNKNOWN = 0, QRX_SAMPLING_444 = 1, QRX_SAMPLING_422 = 3, QRX_SAMPLING_420 = 7 };

/* Rounding of the decoder's chroma up-sampling. QRX_ROUNDING_LIBJPEG gives the pixels the system
 * libjpeg decodes (accurate integer inverse DCT, fancy up-sampling), as QrxReadRegionPixels does.
 * QRX_ROUNDING_PYRAMID is the rounding the writer decodes with when it builds the lower levels
 * and QrxReadImg with when it draws regions; a program that rebuilds stored tiles takes it.
 * Both give the same pixels for a 4:4:4 stream. */
enum { QRX_ROUNDING_PYRAMID = 0, QRX_ROUNDING_LIBJPEG = 1 };

/* Header facts of a three-component (colour) JPEG stream. 32 bytes. */
typedef struct QrxJpegHeader {
  uint32_t width;       /* offset 0: pixels */
  uint32_t height;      /* offset 4 */
  uint32_t sampling;    /* offset 8: QRX_SAMPLING_444, _422 or _420 */
  uint32_t quality;     /* offset 12: estimate of the IJG quality from both quantisation tables
                           (exact for the IJG tables, rounded down to a multiple of 5), 0 to 100 */
  uint32_t reserved[4]; /* offset 16: 0 */
} QrxJpegHeader;

/* Reads the header of the `length` bytes of a JPEG stream at `jpeg` (no pixels) into `info`
 * (zeroed first). Check line "check input param error! jpeg=%p, info=%p\n". Returns 0 or the
 * code of the JPEG kernels for a stream they do not take (a grey or a CMYK stream among them). */
QRX_API uint32_t QrxGetJpegHeader(const uint8_t* jpeg, uint32_t length, QrxJpegHeader* info);

/* What a JPEG stream is, read from its markers and the byte stuffing of its scan (no pixel is
 * decoded): what an export needs to know before passing a stored stream on byte for byte. 96
 * bytes. */
typedef struct QrxJpegFacts {
  uint32_t width;          /* offset 0: pixels, from the frame header */
  uint32_t height;         /* offset 4 */
  uint32_t components;     /* offset 8: 1 (grey) or 3 (YCbCr) */
  uint32_t lumaH, lumaV;   /* offset 12: sampling factors of the first component */
  uint32_t sampling;       /* offset 20: QRX_SAMPLING_* of a YCbCr stream the library's encoder can
                              match (4:1:1 and other layouts read as _422); _UNKNOWN otherwise */
  uint32_t quality;        /* offset 24: the IJG quality whose scaled tables are nearest the
                              stream's two tables (exact for libjpeg's and this library's
                              streams); 0 when the stream has not both */
  uint8_t baseline;        /* offset 28: 1 for SOF0 (8-bit, Huffman, sequential) */
  uint8_t singleScan;      /* offset 29: 1 for one scan holding every component, ended by the EOI */
  uint8_t tablesInStream;  /* offset 30: 1 when every table it uses is defined in it */
  uint8_t passableAsYCbCr; /* offset 31: 1 when it can stand as it is as a tile or strip of a TIFF
                              with JPEG compression and YCbCr photometric: baseline, three components
                              with 1x1 chroma, one scan, its own tables, the colour transform */
  char damage[64];         /* offset 32: why its structure is not whole (terminated); empty when it is */
} QrxJpegFacts;

/* Reads the facts of the `length` bytes of a JPEG stream at `jpeg` into `facts` (zeroed first).
 * With `headerOnly` nonzero the reading stops after the scan header, so the first bytes of a
 * stream are enough. A damaged stream is not a failure of the call: `damage` says what is wrong.
 * Check line "check input param error! jpeg=%p, facts=%p\n". Returns 0. */
QRX_API uint32_t QrxReadJpegFacts(const uint8_t* jpeg, size_t length, uint32_t headerOnly, QrxJpegFacts* facts);

/* Decodes a JPEG stream into `out`: `height` rows `stride` bytes apart of `width` RGB pixels (3
 * bytes each; the size QrxGetJpegHeader reports), with the up-sampling `rounding`. `out` stays the
 * caller's; it must hold stride x (height - 1) + width x 3 bytes. Check lines "check input param
 * error! jpeg=%p, out=%p\n", "check input param error! rounding=%u\n" and "check input param
 * error! width=%u, height=%u, stride=%zu\n" (a stride shorter than a row, or 2^31 bytes or more).
 * Returns 0 or the code of the JPEG kernels (as QrxGetJpegHeader, or for damaged data; the content
 * of `out` is then undefined). */
QRX_API uint32_t QrxDecodeJpeg(const uint8_t* jpeg, uint32_t length, uint32_t rounding, uint8_t* out, size_t stride);

/* Encodes `width` x `height` RGB pixels (3 bytes each, rows `stride` bytes apart; the caller's,
 * read in place) as a baseline JPEG stream at `quality` (1..100, the IJG tables) with the chroma
 * `sampling`, as the writer encodes tiles, without a comment segment. On success the record is
 * zeroed, then `width`, `height`, `data` (a new buffer, released with QrxDestroyImage) and
 * `dataLen` are set. Check lines "check input param error! pixels=%p, out=%p\n", "check input
 * param error! quality=%u, sampling=%u\n" and "check input param error! width=%u, height=%u,
 * stride=%zu\n" (an empty picture, a stride shorter than a row, or 2^31 bytes or more). Returns
 * 0, kind 0xFB (0xAB) when memory is exhausted, or the code of the JPEG kernels. */
QRX_API uint32_t QrxEncodeJpeg(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                               uint32_t sampling, QrxImageInfo* out);

/* ---------------------------------------------------------------------------------------------
 * Memory family: release buffers handed out by the reader functions.
 * ------------------------------------------------------------------------------------------- */

/* Releases `img->data` and sets it to null; nothing else changes. A null record or null data is
 * ignored, so a second call does nothing. */
QRX_API void QrxDestroyImage(QrxImageInfo* img);

/* Releases `privInfo->data` and sets it to null, as QrxDestroyImage. */
QRX_API void QrxDestroyPrivateInfo(QrxPrivateInfo* privInfo);

/* ---------------------------------------------------------------------------------------------
 * Errors, version and opening with a reason. Every code of this library reads as words through
 * QrxErrorText; its kind (the low byte) is one of QRX_ERROR_KIND_*, so that callers test a kind
 * by name. The GetQrxReader*Ex functions open as GetQrxReader, GetQrxReaderFromIo and
 * GetQrxReaderFromUrlEx do, but return a code that says why opening failed. Their argument checks
 * write one line "check input param error! ..." to standard error and return a code of module
 * 0xAC (opening), kind 0xFC.
 * ------------------------------------------------------------------------------------------- */

/* Kinds of a result code (its bits 7..0). The kernels (module bytes 0xE0..0xEF) use the five
 * original kinds 0xFB..0xFF with their own words; QrxErrorText gives the words either way. */
enum {
  QRX_ERROR_KIND_NO_SPACE = 0xF5,      /* no space left on the device */
  QRX_ERROR_KIND_TRUNCATED = 0xF6,     /* the file ends before the data it declares */
  QRX_ERROR_KIND_NOT_CONTAINER = 0xF7, /* the bytes are not a container file (no signature) */
  QRX_ERROR_KIND_DIRECTORY = 0xF8,     /* the path names a directory */
  QRX_ERROR_KIND_PERMISSION = 0xF9,    /* permission denied */
  QRX_ERROR_KIND_NOT_FOUND = 0xFA,     /* no such file */
  QRX_ERROR_KIND_MEMORY = 0xFB,        /* memory cannot be allocated */
  QRX_ERROR_KIND_INVALID = 0xFC,       /* invalid argument or data */
  QRX_ERROR_KIND_STATE = 0xFD,         /* state conflict; from a picture reader: the slide has none */
  QRX_ERROR_KIND_READ = 0xFE,          /* file cannot be read */
  QRX_ERROR_KIND_CREATE = 0xFF         /* file cannot be created or written */
};

/* The kind of `code` (one of QRX_ERROR_KIND_*; 0 for 0). */
QRX_API uint32_t QrxErrorKind(uint32_t code);

/* Writes `code` in words to `buffer` (capacity `size` bytes), one line without a newline, e.g.
 * "0xA1002AFC (module 0xA1 reader (file_decode), line 42, kind 0xFC invalid argument or data)";
 * 0 gives "success", a byte the library does not use gives "unknown module" or "unknown kind".
 * The text is always terminated when `size` is not 0 and cut to fit; `buffer` may be null when
 * `size` is 0. Returns the length of the whole text (without its terminating zero), as snprintf
 * does: a result not below `size` means the text was cut. */
QRX_API size_t QrxErrorText(uint32_t code, char* buffer, size_t size);

/* The library's version, "major.minor.patch" (a static string; never null, never released). */
QRX_API const char* QrxGetVersion(void);

/* Opens and decodes the container file `path` as GetQrxReader does, storing the handle in
 * `*reader` (released with DestroyQrxReader). On failure `*reader` is null and the code tells
 * why: kind QRX_ERROR_KIND_NOT_FOUND, _PERMISSION or _DIRECTORY when the file cannot be opened,
 * _NOT_CONTAINER for bytes without the container's signature (an empty file is _TRUNCATED),
 * _TRUNCATED for a container cut short, _MEMORY, _READ for a failing device, or the reader's own
 * code (module 0xA1, 0xA3) for damaged records. Check line "check input param error!
 * fileName=%p, reader=%p\n". Returns 0 or the code. */
QRX_API uint32_t GetQrxReaderEx(const char* path, QrxFormatFileObj** reader);

/* GetQrxReaderFromIo with a code: `io` as there, the handle in `*reader`, null on failure. A
 * failing `size` callback gives kind _READ, a failing `readAt` _READ, storage shorter than the
 * size declared _TRUNCATED; the other kinds as GetQrxReaderEx. Check line "check input param
 * error! io=%p, reader=%p\n" (then `user` stays the caller's and nothing is called). Returns 0 or
 * the code. */
QRX_API uint32_t GetQrxReaderFromIoEx(const QrxIoSource* io, QrxFormatFileObj** reader);

/* GetQrxReaderFromUrlEx with a code: `options` may be null (all defaults); the handle in
 * `*reader`, null on failure. A URL that cannot be fetched (no connection, an HTTP error, a reply
 * that does not match the object) gives kind _READ, with its reason in the log; a slide that does
 * not decode gives the kinds of GetQrxReaderEx. Check line "check input param error! url=%p,
 * reader=%p\n". Returns 0 or the code. */
QRX_API uint32_t GetQrxReaderFromUrlWithCode(const char* url, const QrxUrlOptions* options, QrxFormatFileObj** reader);

/* ---------------------------------------------------------------------------------------------
 * Named defaults: the JPEG qualities the library and the qrx tool fall back on, each named once
 * here so that every user (the writer, the reader, the tools) takes the same number.
 * ------------------------------------------------------------------------------------------- */
/* Tiles encoded from pixels when nothing else is asked (qrx create's --quality), and the lower
 * levels the writer builds when the quality of their source tiles cannot be read. */
#define QRX_DEFAULT_TILE_QUALITY 70u
/* Tiles the writer makes itself at full resolution: a tile cropped or padded to its slot and the
 * white filler tiles of unscanned slots. */
#define QRX_DEFAULT_FITTED_QUALITY 70u
/* Answers computed from stored tiles: QrxReadImg regions, and computed export, DeepZoom and IIIF
 * tiles of a level whose coding is unknown. */
#define QRX_DEFAULT_COMPUTED_QUALITY 90u
/* Attached pictures (label, preview, thumbnail) the tools encode. */
#define QRX_DEFAULT_ATTACHED_QUALITY 90u

/* ---------------------------------------------------------------------------------------------
 * Coding of the levels: the JPEG quality and chroma sampling of each level's stored tiles,
 * stated by the writer's caller for its own tiles, carried to the levels the writer builds,
 * recorded in the file and read back, so that nothing downstream has to guess them again. The
 * functions of this family have their own module byte, 0xAE, also for their argument checks
 * (one line beginning "check input param error! " on standard error, kind 0xFC).
 * ------------------------------------------------------------------------------------------- */

/* Where a QrxLevelCoding comes from. RECORDED_STATED: the writer's caller stated it for its
 * full-resolution tiles (QrxSetTileCoding), as recorded in the file. RECORDED_BUILT: the writer
 * encoded the level's tiles with it, as recorded in the file. ESTIMATED: the file records none
 * (an older file, another writer, a caller that stated nothing): it is estimated from the
 * quantisation tables and sampling factors of the level's first stored tile. */
enum { QRX_CODING_ESTIMATED = 0, QRX_CODING_RECORDED_STATED = 1, QRX_CODING_RECORDED_BUILT = 2 };

/* The coding of one level. 16 bytes. */
typedef struct QrxLevelCoding {
  uint32_t quality;  /* offset 0: IJG quality 1..100; 0 when an estimate found no two tables */
  uint32_t sampling; /* offset 4: QRX_SAMPLING_* */
  uint32_t source;   /* offset 8: QRX_CODING_* */
  uint32_t reserved; /* offset 12: 0 */
} QrxLevelCoding;

/* The private entry in which the writer records the coding of every level, when its caller
 * stated the coding of its tiles (a file written without QrxSetTileCoding carries none and stays
 * byte for byte what it was). Its bytes:
 *   0..2  'Q' 'L' 'C'
 *   3     version, 1
 *   4     number of levels N (1..255)
 *   5..7  zero
 *   8 + 4 i, for level i from 0 to N - 1: quality (1..100), sampling (QRX_SAMPLING_*), source
 *         (QRX_CODING_RECORDED_STATED or QRX_CODING_RECORDED_BUILT), zero.
 * A caller that stores its own entry under this tag keeps it: the writer then records nothing
 * and QrxGetLevelCoding, finding no valid record, estimates. */
#define QRX_UID_LEVEL_CODING 0xFF000002u

/* Writer: states how the caller's full-resolution tiles were coded, `quality` 1..100 and
 * `sampling` QRX_SAMPLING_444, _422 or _420. Call it before the first tile. The writer then
 * encodes every lower level at this quality and sampling (without the call it estimates them
 * from the first tile of each down-sampling block, as the JPEG kernels read its tables) and at
 * the flush records the coding of every level under QRX_UID_LEVEL_CODING. Tiles the writer makes
 * at full resolution itself (fitted and filler tiles) keep QRX_DEFAULT_FITTED_QUALITY. Check
 * lines "check input param error! fp=%p\n" and, for a value out of range, "check input param
 * error! quality=%u, sampling=%u\n". Returns 0; kind 0xFD (0xAE) once a tile was written, after
 * stop or flush, or on a reader handle. */
QRX_API uint32_t QrxSetTileCoding(QrxFormatFileObj* fp, uint32_t quality, uint32_t sampling);

/* Reader: fills `coding` (zeroed first) with the coding of `level`: the recorded one when the
 * file records it for that level, else the estimate from the level's first stored tile (source
 * QRX_CODING_ESTIMATED; no tile is read when the coding is recorded). May run on several threads
 * of one handle at once. Check lines "check input param error! fp=%p, coding=%p\n" and "check
 * input param error! level=%u, layerNum=%u\n". Returns 0; kind 0xFD (0xAE) for a level without
 * stored tiles; the reader's or the JPEG kernels' code when the first tile cannot be read or its
 * header is not a JPEG header. */
QRX_API uint32_t QrxGetLevelCoding(QrxFormatFileObj* fp, uint32_t level, QrxLevelCoding* coding);

/* ---------------------------------------------------------------------------------------------
 * Journal and recovery. While a writer writes NAME (the name given to GetQrxWriter), it keeps a
 * journal NAME.journal beside it: what its caller set (scan configurations, regions, scanner
 * strings, attached pictures, private entries, the tile coding), then one record per
 * full-resolution tile once the tile's bytes are in the file. At most once per interval (1000 ms
 * unless QrxSetJournalInterval says otherwise) the writer makes the file's bytes durable
 * (fdatasync), then appends the records that point at them and makes the journal durable: a
 * crash, a power loss or a kill loses at most the tiles of the last interval. A successful
 * QrxFlushFile removes the journal; QrxStopWrite, or DestroyQrxWriter of a writer neither flushed
 * nor broken, removes it too (the file itself stays as those functions describe). A writer broken
 * by a failed write or task keeps it. A NAME that is not a regular file (a device, a pipe) gets
 * no journal; GetQrxWriter returns null when the journal of a regular file cannot be created.
 * QrxRecoverFile rebuilds a file from NAME and NAME.journal.
 *
 * Journal layout (little-endian). Head, 16 bytes: "QRXJRNL" and a zero byte, version (u32, 1),
 * zero (u32). Then records: type (u32), payload length L (u32), L payload bytes, CRC-32C (u32) of
 * the type, the length and the payload. Reading stops at the first record that does not end
 * inside the file or whose CRC does not match (a torn tail); what follows is ignored. Types:
 *   1 scan configuration: tileWidth, tileHeight, imageWidth, imageHeight (u32), scanRatio,
 *     downsamplingRatio, mpp (f32)
 *   2 region of the last configuration: x, y, width, height (u32)
 *   3 scanner strings: manufacturer, modelName, serialNumber, softwareVersion, each a u32
 *     length and its bytes
 *   4 attached picture: kind (u32: 0 label, 1 preview, 2 thumbnail), width, height (u32), the
 *     JPEG bytes
 *   5 private entry: tag (u32), the bytes
 *   6 tile coding: quality, sampling (u32, as given to QrxSetTileCoding)
 *   7 tile: scan (u32, 0 for the first configuration), level (u32, 0), x, y (u32), offset (u64,
 *     absolute in NAME), length (u32), CRC-32C of the tile's bytes (u32)
 *   8 focal planes (QrxSetFocalPlanes): count (u32), then per plane its position (u32) and
 *     distance (f32)
 *   9 tile of a focal plane: scan (u32), the plane's position (u32), then as type 7 from x on
 * Codes of the journal and of recovery have module byte 0xB0 ("write journal and recovery").
 * ------------------------------------------------------------------------------------------- */

/* The private entry that marks a recovered file. Its bytes (20):
 *   0..2  'Q' 'R' 'C'
 *   3     version, 1
 *   4     tiles kept from the journal (u32)
 *   8     tile records whose bytes no longer matched their CRC, left out (u32)
 *   12    bytes of the journal after its last whole record, ignored (u64) */
#define QRX_UID_RECOVERED 0xFF000003u

/* Writer: the journal's interval in milliseconds (default 1000); 0 removes the journal and
 * writes none for this file. Call it before the first tile. Check line "check input param
 * error! fp=%p\n". Returns 0; kind 0xFD (0xA0) once a tile was written, after stop or flush, to
 * turn on again a journal turned off, or on a reader handle. */
QRX_API uint32_t QrxSetJournalInterval(QrxFormatFileObj* fp, uint32_t milliseconds);

/* What QrxRecoverFile did. 32 bytes. */
typedef struct QrxRecoverReport {
  uint32_t tilesRecovered; /* offset 0: full-resolution tiles kept byte for byte from the journal */
  uint32_t tilesMissing;   /* offset 4: full-resolution tiles of the regions without one: fillers */
  uint32_t tilesDamaged;   /* offset 8: tile records whose bytes were absent or no longer matched */
  uint32_t records;        /* offset 12: whole records read from the journal */
  uint64_t bytesIgnored;   /* offset 16: bytes after the last whole record (a torn tail) */
  uint64_t reserved;       /* offset 24: 0 */
} QrxRecoverReport;

/* Rebuilds a valid file from the file `path` that a writer did not finish and its journal
 * `path`.journal: the configurations, regions, scanner strings, pictures, private entries and
 * tile coding as journaled; every journaled full-resolution tile whose bytes still match its CRC,
 * byte for byte; the lower levels built again from them; the missing tiles as the writer's white
 * fillers; and the private entry QRX_UID_RECOVERED. The result is written under a temporary name
 * beside `outPath` and renamed to `outPath` when complete and durable. `outPath` null (or equal
 * to `path`) replaces `path` and then removes its journal; another `outPath` leaves both as they
 * are. `report` may be null; otherwise it is zeroed first and filled. Check line "check input
 * param error! path=%p\n". Returns 0; kind 0xFA/0xF9/0xFE (0xB0) when the file or its journal
 * cannot be read, 0xF7 for a journal of another kind or version, 0xFD when the journal holds no
 * configuration or no tile whose bytes are whole; the writer's codes when the rebuilt file cannot
 * be written (nothing is left at `outPath` then). */
QRX_API uint32_t QrxRecoverFile(const char* path, const char* outPath, QrxRecoverReport* report);

/* ---------------------------------------------------------------------------------------------
 * Writer summary and the limits of a writable slide. The function of this section has its own
 * module byte, 0xB1, also for its argument checks (one line beginning "check input param error! "
 * on standard error, kind 0xFC).
 *
 * Every configuration the writer accepts gives a file the reader opens. QrxSetScanConfig also
 * refuses, with kind 0xFC (0xA0) and a log line, a configuration whose top pyramid level would be
 * reduced by a factor above 2^32 - 1 (at most 32 levels with ratio 2, 16 with ratio 4; only tiles
 * of a few pixels on very wide images come near it). QrxAddRoiInfo also refuses, with kind 0xFC
 * (0xA0) and a log line, a region that would bring the tiles of one level, the regions or the
 * full-resolution down-sampling blocks past 0x9FFFFF (10485759) records, the longest list a
 * reader takes.
 *
 * A tile entry of 0 bytes where a tile is expected is damage, not a place left white: the tile
 * index (QrxGetTileRecords, QrxGetLevelInfo) lists it with its 0 bytes, and QrxReadImg,
 * QrxReadRegionPixels and QrxReadStoredTile fail on it with kind 0xFE and the log line "tile
 * x=%u, y=%u ... is recorded with 0 bytes: the file is damaged!"; a place of a region never
 * stored stays white as documented above.
 *
 * A write, seek or close of the file that fails because the device is full (errno ENOSPC or
 * EDQUOT) keeps the kinds documented above (0xFF where it happens, 0xFD for the tile calls after
 * a failed task) and writes the log line "no space left on device!" where it happens and at every
 * later tile call, so that the reason is named; QrxGetWriterSummary gives that errno to the caller
 * (`writeErrno`).
 * ------------------------------------------------------------------------------------------- */

/* What a writer has received and made. 32 bytes. */
typedef struct QrxWriterSummary {
  uint64_t tilesReceived; /* offset 0: full-resolution tiles placed by QrxWriteImageSingle / Multi
                             (and QrxWriteImageToPlane: every plane's tiles count) */
  uint64_t fillerTiles;   /* offset 8: full-resolution tile places never received, which the flush
                             filled with white filler tiles (0 before the flush) */
  uint32_t flushed;       /* offset 16: 1 once QrxFlushFile succeeded, else 0 */
  uint32_t writeErrno;    /* offset 20: why the writer failed, when a write, seek or close of its
                             file failed: that first failure's errno (ENOSPC for a full device,
                             EDQUOT for a full quota, EIO ...); 0 while none failed */
  uint32_t reserved[2];   /* offset 24: 0 */
} QrxWriterSummary;

/* Fills `summary` (zeroed first) with the counts of the writer `fp`, and after a failed call the
 * reason its file could not be written (`writeErrno`: the codes stay the documented ones, this
 * says why, for example strerror(ENOSPC) "No space left on device"); call it after QrxFlushFile
 * (and before DestroyQrxWriter) for the final numbers: the flush also logs them in the line
 * "full-resolution tiles: %lu received, %lu never received and filled white". Before the flush
 * the counts are those so far. Check line "check input param error! fp=%p, summary=%p\n". Returns
 * 0; kind 0xFD (0xB1) for a reader handle. */
QRX_API uint32_t QrxGetWriterSummary(QrxFormatFileObj* fp, QrxWriterSummary* summary);

/* ---------------------------------------------------------------------------------------------
 * Focal planes. A scan may hold several focal planes (a z-stack): one image per plane, each with
 * its own pyramid, its tiles addressed by the plane's position (the image's imagePositionZ). The
 * plane at position 0 is the one every other function of this interface writes and reads, so a
 * caller that knows nothing of planes sees plane 0. The functions of this section answer with the
 * codes of the interface functions they extend: argument checks as theirs (one line beginning
 * "check input param error! " on standard error, module 0xA4, kind 0xFC).
 *
 * Writing: QrxSetFocalPlanes before the first QrxSetScanConfig; every region QrxAddRoiInfo adds
 * then covers every plane; QrxWriteImageToPlane writes a tile to a plane (QrxWriteImageSingle to
 * plane 0). The planes' tiles may come in any order, interleaved as a scanner takes them (all
 * planes of one field, then the next field): each plane's blocks are reduced as they complete,
 * as plane 0's are, and the flush fills each plane's missing tiles white. The journal records
 * the planes and each plane's tiles, and QrxRecoverFile rebuilds every plane. The planes and
 * their distances are stored in the private entry QRX_UID_FOCAL_PLANES.
 * ------------------------------------------------------------------------------------------- */

/* A focal plane. 8 bytes. */
typedef struct QrxFocalPlane {
  uint32_t position; /* offset 0: the plane's position (imagePositionZ); 0 is the reference plane */
  float distanceUm;  /* offset 4: its distance from plane 0 in micrometres (positive is deeper);
                        NaN when the caller did not give it */
} QrxFocalPlane;

/* The most planes one scan holds. */
#define QRX_MAX_FOCAL_PLANES 64u

/* The private entry holding a file's planes: "QFP" and version byte 1, the number of planes
 * (u32), then per plane its position (u32) and distance (IEEE float), all little-endian. */
#define QRX_UID_FOCAL_PLANES 0xFF000005u

/* Sets the focal planes of the scan: `count` planes (1..QRX_MAX_FOCAL_PLANES) at `planes`, whose
 * positions are all different and include 0. Only before the first QrxSetScanConfig (the planes
 * belong to it): later, or on a stopped or flushed writer, kind 0xFD. Check line "check input
 * param error! fp=%p, count=%u, planes=%p\n", also for a count of 0 or above the limit. Returns 0;
 * kind 0xFC (0xA0) for a list without position 0 or with a position twice, with a log line. */
QRX_API uint32_t QrxSetFocalPlanes(QrxFormatFileObj* fp, uint32_t count, const QrxFocalPlane* planes);

/* QrxWriteImageSingle for the plane at `position`: the same checks, copies and codes; a position
 * that is not a plane of the last scan configuration fails with kind 0xFC (0xA0) and the log line
 * "can not find data stream imageIdx!". */
QRX_API uint32_t QrxWriteImageToPlane(QrxFormatFileObj* fp, uint32_t position, const QrxImageInfo* tile);

/* The focal planes of a reader's slide, by position from 0 up: with `planes` null, only their
 * number in `count`; else at most `capacity` of them and `count` = how many. A slide written
 * without planes has one, {0, NaN}. Check line "check input param error! fp=%p, count=%p\n".
 * Returns 0; kind 0xFE (0xA1) when the slide has no image. */
QRX_API uint32_t QrxGetFocalPlanes(QrxFormatFileObj* fp, QrxFocalPlane* planes, uint32_t capacity, uint32_t* count);

/* QrxGetLevelInfo, QrxGetTileRecords, QrxReadStoredTile and QrxReadRegionPixels for the plane at
 * `position`: the same arguments, checks and results (in a file this library wrote, position 0
 * gives exactly what those give). A position that is not a plane of the slide: the check line
 * "check input param error! position=%u is not a focal plane of the slide\n", kind 0xFC. */
QRX_API uint32_t QrxGetPlaneLevelInfo(QrxFormatFileObj* fp, uint32_t position, uint32_t level, QrxLevelInfo* info);
QRX_API uint32_t QrxGetPlaneTileRecords(QrxFormatFileObj* fp, uint32_t position, uint32_t level,
                                        QrxTileRecord* records, uint32_t capacity, uint32_t* count);
QRX_API uint32_t QrxReadPlaneStoredTile(QrxFormatFileObj* fp, uint32_t position, uint32_t level, uint32_t x,
                                        uint32_t y, QrxImageInfo* tile);
QRX_API uint32_t QrxReadPlaneRegionPixels(QrxFormatFileObj* fp, uint32_t position, uint32_t level, uint32_t x,
                                          uint32_t y, uint32_t width, uint32_t height, uint32_t pixelFormat,
                                          uint8_t* out, size_t stride);

/* ---------------------------------------------------------------------------------------------
 * Whether a reader's bytes changed. A long-lived reader (a tile server's) keeps the object it
 * opened; this asks, cheaply, whether that object is still the one behind its source, so that the
 * caller can open the new one. The function of this section has its own module byte, 0xB6, also
 * for its argument checks (one line beginning "check input param error! " on standard error,
 * kind 0xFC).
 *
 * Transfers of a slide at a URL (GetQrxReaderFromUrl and the like) are bounded in time whatever
 * the options: a transfer that moves fewer than 1024 bytes a second over a whole stall time
 * (stallTimeoutMs) fails, and each transfer has a deadline of the connect time, four stall times
 * and a millisecond per 64 bytes asked (130 s for a tile read under the defaults), so that a
 * server that trickles bytes cannot hold a reader without end. Such a failure is kind 0xFE.
 * ------------------------------------------------------------------------------------------- */

/* Sets `*changed` to 1 when the bytes behind the reader `fp` are no longer the object it opened,
 * else 0. For a slide at a URL, one request for the object's first byte (with If-Match where the
 * ETag opened is strong) compares its size, ETag and Last-Modified with those found at opening;
 * a refused precondition (412) or a missing object (404, 410) counts as changed. A local file or
 * the caller's callbacks cannot be asked this way and give 0 (for a local file, compare the
 * device, inode and time of QrxGetSourceInfo with the path's). Check line "check input param
 * error! fp=%p, changed=%p\n". Returns 0; kind 0xFD (0xB6) for a handle that reads no slide; kind
 * 0xFE (0xB6) when the question cannot be answered (no answer, a server error after the
 * retries), with the reason in the log and `*changed` set to 0. */
QRX_API uint32_t QrxCheckSourceChanged(QrxFormatFileObj* fp, uint32_t* changed);

/* ---------------------------------------------------------------------------------------------
 * Conversion: what a slide keeps of the file it was made from, and one fingerprint of a slide
 * for programs written for OpenSlide. The function of this section has its own module byte, 0xB3,
 * also for its argument checks (one line beginning "check input param error! " on standard error,
 * kind 0xFC).
 * ------------------------------------------------------------------------------------------- */

/* The private entry `qrx create` stores beside QRX_UID_SOURCE_NOTE: every property the input
 * declared, under its original name (OpenSlide's property names for vendor files, such as
 * "aperio.AppMag", "hamamatsu.SourceLens" or "openslide.comment"; "tiff.Make", "tiff.Model",
 * "tiff.Software", "tiff.DateTime", "tiff.ImageDescription", "tiff.XResolution",
 * "tiff.YResolution", "tiff.ResolutionUnit" for TIFF files; "ome.*" for the instrument, objective,
 * pixel sizes and channels of an OME-XML description). UTF-8 JSON: one object whose members are
 * all strings. Read it with QrxGetPrivateTags and QrxReadPrivateInfo. */
#define QRX_UID_SOURCE_PROPERTIES 0xFF000004u

/* Writes to `out` the slide's fingerprint that OpenSlide's readers call "openslide.quickhash-1":
 * 64 lower-case hexadecimal digits and a terminating zero, the SHA-256 of
 *   for every level L from 0 to QrxGetLayerNum - 1, every tile record QrxGetTileRecords lists for
 *   L, in its order, as 32 bytes: x, y, width, height (4 bytes each, little-endian), offset (8
 *   bytes, little-endian), bytes (4 bytes, little-endian), 4 zero bytes;
 *   then the stored JPEG stream of every tile of the smallest level (QrxGetLayerNum - 1), in the
 *   order of its records, byte for byte as QrxReadStoredTile gives it.
 * Two slides with the same tiles at the same places of their files have the same fingerprint; a
 * changed tile index or a changed tile of the smallest level changes it. Works on reader handles.
 * Check line "check input param error! fp=%p, out=%p\n". Returns 0 (`out` then holds the digits);
 * otherwise the reader's code (`out` then holds the empty string). */
QRX_API uint32_t QrxGetQuickHash(QrxFormatFileObj* fp, char out[65]);

/* ---------------------------------------------------------------------------------------------
 * Scan time: when a slide was scanned, as its file records it (the writer stamps the scan
 * configuration when QrxSetScanConfig accepts it). The function of this section has its own
 * module byte, 0xB2, also for its argument checks (one line beginning "check input param error! "
 * on standard error, kind 0xFC).
 * ------------------------------------------------------------------------------------------- */

/* The time of a slide's scan. 64 bytes. */
typedef struct QrxScanTime {
  char text[32];     /* offset 0: the recorded text, zero-terminated, as the writer wrote it:
                        "YYYY-MM-DD HH:MM:SS.m" with 1 to 3 digits of milliseconds, the writing
                        machine's local time; empty when the file records none */
  int32_t year;      /* offset 32: the text's fields as numbers, all 0 when the text is not */
  int32_t month;     /* offset 36: of that form (then only `text` tells what the file holds) */
  int32_t day;       /* offset 40 */
  int32_t hour;      /* offset 44 */
  int32_t minute;    /* offset 48 */
  int32_t second;    /* offset 52 */
  int32_t millis;    /* offset 56 */
  uint32_t duration; /* offset 60: the scan's duration as the writer's caller stated it (the file
                        names no unit; 0 when it was not given) */
} QrxScanTime;

/* Fills `out` (zeroed first) with the scan time of the reader's slide (its first scan). Check line
 * "check input param error! fp=%p, out=%p\n". Returns 0; kind 0xFD (0xB2) for a writer handle;
 * the reader's code for a file without a scan. */
QRX_API uint32_t QrxGetScanTime(QrxFormatFileObj* fp, QrxScanTime* out);

#ifdef __cplusplus
}
#endif

#endif /* QRX_SDK_H */
