/*
 * Turns packed pixel rows in memory into a whole PNG or one-component JPEG in the caller's vector.
 * For both formats an outer function owns the C++ objects and an inner one makes the library calls
 * behind a setjmp. Callbacks append the compressed bytes to the vector; a library error jumps back
 * to the inner function, which returns false, and the outer one empties the vector and reports the
 * library's message.
 */
#include "tools/qrx/serve_encode.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace qrx_tool {

namespace {

// ---- PNG ----

// libpng reports errors by longjmp; the message is kept for the caller.
struct PngWriteState {
  std::vector<uint8_t>* out = nullptr;
  char message[256] = {};
};

// libpng requires that an error handler does not return, so this ends in a jump to the setjmp in
// WritePngRows. The text is copied first, cut to 255 characters if longer.
void PngFail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

// Passed so that libpng's default handler does not print warnings to stderr.
void PngIgnore(png_structp, png_const_charp) {}

void PngAppend(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  try {
    state->out->insert(state->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {  // no exception may cross libpng's C frames
    png_error(png, "out of memory");
  }
}

// With a null flush function libpng would use its own, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

// The rows written between setjmp and a failure are plain data only (no destructors skipped).
bool WritePngRows(png_structp png, png_infop info, const uint8_t* pixels, uint32_t width, uint32_t height,
                  PngPixels layout, uint8_t* packed) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const int colorType = layout == PngPixels::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, width, height, layout == PngPixels::kBits ? 1 : 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Answers are made while a client waits: a fast zlib level and one cheap filter. Tissue is
  // photographic, and harder compression buys little on it.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, layout == PngPixels::kBits ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_write_info(png, info);
  const size_t bytesPerPixel = layout == PngPixels::kRgb ? 3 : 1;
  const size_t rowBytes = size_t{width} * bytesPerPixel;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels + y * rowBytes;
    if (layout == PngPixels::kBits) {  // eight pixels a byte, the first in the high bit
      // Bits are only OR-ed in below, so without this the white pixels of the row before would
      // stay set. The spare bits of the last byte stay 0: 10 pixels take 2 bytes, 6 bits spare.
      memset(packed, 0, (width + 7) / 8);
      for (uint32_t x = 0; x < width; ++x) {
        // Pixel 10 goes to byte 1 with mask 0x80 >> 2 = 0x20.
        if (row[x] != 0) packed[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
      }
      row = packed;
    }
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, info);
  return true;
}

// ---- grey JPEG ----

struct JpegFailure {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and JpegFail casts it
  // to the whole struct.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void JpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

// libjpeg's output, appended to a vector a chunk at a time.
struct VectorDestination {
  jpeg_destination_mgr manager;
  std::vector<uint8_t>* out;
  JOCTET chunk[16384];
};

void DestinationStart(j_compress_ptr info) {
  auto* d = reinterpret_cast<VectorDestination*>(info->dest);
  d->manager.next_output_byte = d->chunk;
  d->manager.free_in_buffer = sizeof(d->chunk);
}

bool DestinationAppend(VectorDestination* d, size_t bytes) {
  try {
    d->out->insert(d->out->end(), d->chunk, d->chunk + bytes);
    return true;
  } catch (const std::bad_alloc&) {  // no exception may cross libjpeg's C frames
    return false;
  }
}

// libjpeg wants the whole chunk taken here, whatever free_in_buffer says, and the buffer pointers
// reset. Returning FALSE would mean suspended output, so a failed append raises an error instead.
boolean DestinationFull(j_compress_ptr info) {
  auto* d = reinterpret_cast<VectorDestination*>(info->dest);
  if (!DestinationAppend(d, sizeof(d->chunk))) ERREXIT(info, JERR_OUT_OF_MEMORY);
  DestinationStart(info);
  return TRUE;
}

// Called by jpeg_finish_compress for the last, partly filled chunk: with 16000 bytes still free,
// 16384 - 16000 = 384 are appended.
void DestinationEnd(j_compress_ptr info) {
  auto* d = reinterpret_cast<VectorDestination*>(info->dest);
  if (!DestinationAppend(d, sizeof(d->chunk) - d->manager.free_in_buffer)) ERREXIT(info, JERR_OUT_OF_MEMORY);
}

// Only plain data is live across the setjmp. False on a libjpeg error, with `message` set.
bool WriteGrayJpeg(const uint8_t* gray, uint32_t width, uint32_t height, uint32_t quality, VectorDestination* out,
                   char* message) {
  // Zeroed so that the failure path can call jpeg_destroy_compress even when jpeg_create_compress
  // itself fails.
  jpeg_compress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = JpegFail;
  if (setjmp(failure.jump) != 0) {
    (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), message);
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  out->manager.init_destination = DestinationStart;
  out->manager.empty_output_buffer = DestinationFull;
  out->manager.term_destination = DestinationEnd;
  info.dest = &out->manager;
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // Reads in_color_space, which is therefore set first, and installs default quantisation tables,
  // so the quality must be set after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, static_cast<int>(quality), TRUE);
  info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(gray + size_t{info.next_scanline} * width);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, PngPixels layout, std::vector<uint8_t>* png,
               std::string* why) {
  png->clear();
  PngWriteState state;
  state.out = png;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngFail, PngIgnore);
  png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&writer, nullptr);
    *why = "the PNG encoder cannot be set up";
    return false;
  }
  png_set_write_fn(writer, &state, PngAppend, PngFlush);
  // Owned here and not in WritePngRows, so that a jump there skips no destructor and the buffer is
  // freed either way.
  std::vector<uint8_t> packed(layout == PngPixels::kBits ? (size_t{width} + 7) / 8 : 0);
  const bool written = WritePngRows(writer, info, pixels, width, height, layout, packed.data());
  png_destroy_write_struct(&writer, &info);
  if (!written) {
    png->clear();
    *why = std::string("the PNG encoder failed: ") + state.message;
  }
  return written;
}

bool EncodeGrayJpeg(const uint8_t* gray, uint32_t width, uint32_t height, uint32_t quality, std::vector<uint8_t>* jpeg,
                    std::string* why) {
  jpeg->clear();
  VectorDestination destination{};
  destination.out = jpeg;
  char message[JMSG_LENGTH_MAX] = {};
  if (WriteGrayJpeg(gray, width, height, quality, &destination, message)) return true;
  jpeg->clear();
  *why = std::string("the grey JPEG encoder failed: ") + message;
  return false;
}

}  // namespace qrx_tool
