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
 *                 0xE5..0xEB image kernels.
 *   Kinds: 0xFB memory, 0xFC invalid argument or data, 0xFD state (duplicate, overlap, missing
 *          record, earlier failure, call out of order), 0xFE read failure, 0xFF create or write
 *          failure.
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
 * Memory family: release buffers handed out by the reader functions.
 * ------------------------------------------------------------------------------------------- */

/* Releases `img->data` and sets it to null; nothing else changes. A null record or null data is
 * ignored, so a second call does nothing. */
QRX_API void QrxDestroyImage(QrxImageInfo* img);

/* Releases `privInfo->data` and sets it to null, as QrxDestroyImage. */
QRX_API void QrxDestroyPrivateInfo(QrxPrivateInfo* privInfo);

#ifdef __cplusplus
}
#endif

#endif /* QRX_SDK_H */
