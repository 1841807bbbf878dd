#include "tools/qrx/tiff_output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace qrx_tool {

TiffOutput::~TiffOutput() {
  if (tiff_ != nullptr) TIFFClose(tiff_);  // closes fd_ too
  else if (fd_ >= 0) close(fd_);
}

int TiffOutput::OnError(TIFF*, void* self, const char* module, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  static_cast<TiffOutput*>(self)->lastError_ = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  return 1;  // handled: nothing more goes to standard error
}

std::string TiffOutput::Failure(const char* what) const {
  return std::string(what) + (lastError_.empty() ? std::string() : " (" + lastError_ + ")");
}

bool TiffOutput::Open(int fd, const std::string& name, bool bigTiff, std::string* error) {
  fd_ = fd;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    *error = "out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, this);
  tiff_ = TIFFFdOpenExt(fd, name.c_str(), bigTiff ? "w8" : "w", options);
  TIFFOpenOptionsFree(options);
  if (tiff_ == nullptr) {
    *error = Failure("libtiff cannot start the file");
    return false;
  }
  return true;
}

bool TiffOutput::BeginPage(const TiffPage& page, std::string* error) {
  shared_.clear();
  TIFF* t = tiff_;
  bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, page.reducedResolution ? FILETYPE_REDUCEDIMAGE : 0) &&
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, page.samples) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  if (page.samples == 3) {
    // The streams carry their own tables and their own YCbCr coding; the tags say what the
    // streams hold, as libtiff's own JPEG encoder would have written them.
    static const float kReferenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR) &&
         TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, page.subsamplingH, page.subsamplingV) &&
         TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, kReferenceBlackWhite);
  } else {
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  }
  if (page.tileWidth != 0) {
    ok = ok && TIFFSetField(t, TIFFTAG_TILEWIDTH, page.tileWidth) &&
         TIFFSetField(t, TIFFTAG_TILELENGTH, page.tileHeight);
    tilesAcross_ = (page.width + page.tileWidth - 1) / page.tileWidth;
    tilesDown_ = (page.height + page.tileHeight - 1) / page.tileHeight;
  } else {
    ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
    tilesAcross_ = tilesDown_ = 0;
  }
  tileCount_ = static_cast<uint64_t>(tilesAcross_) * tilesDown_;
  if (!page.description.empty()) ok = ok && TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, page.description.c_str());
  if (page.pixelsPerCentimetre > 0) {
    ok = ok && TIFFSetField(t, TIFFTAG_XRESOLUTION, page.pixelsPerCentimetre) &&
         TIFFSetField(t, TIFFTAG_YRESOLUTION, page.pixelsPerCentimetre) &&
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  }
  ok = ok && TIFFSetField(t, TIFFTAG_SOFTWARE, "qrx export");
  if (!ok) *error = Failure("libtiff refused a tag of the page");
  return ok;
}

bool TiffOutput::WriteTile(uint32_t index, const uint8_t* data, size_t length, uint64_t* offset,
                           std::string* error) {
  // libtiff only reads the bytes; its interface takes them as non-const.
  if (index >= tileCount_ ||
      TIFFWriteRawTile(tiff_, index, const_cast<uint8_t*>(data), static_cast<tmsize_t>(length)) !=
          static_cast<tmsize_t>(length)) {
    *error = Failure("a tile cannot be written");
    return false;
  }
  if (offset == nullptr) return true;
  // The position libtiff chose for the bytes (TIFFGetStrileOffset reads only pages already in
  // the file; the page being written keeps its array in memory).
  const uint64_t* offsets = nullptr;
  if (!TIFFGetField(tiff_, TIFFTAG_TILEOFFSETS, &offsets) || offsets == nullptr) {
    *error = Failure("libtiff lost a tile's position");
    return false;
  }
  *offset = offsets[index];
  return true;
}

bool TiffOutput::WriteStrip(const uint8_t* data, size_t length, std::string* error) {
  if (TIFFWriteRawStrip(tiff_, 0, const_cast<uint8_t*>(data), static_cast<tmsize_t>(length)) !=
      static_cast<tmsize_t>(length)) {
    *error = Failure("a picture cannot be written");
    return false;
  }
  return true;
}

bool TiffOutput::EndPage(std::string* error) {
  if (!shared_.empty()) {
    // libtiff has no call that points a tile at bytes already written (TIFFWriteRawTile always
    // appends). The page's offset and byte-count arrays are libtiff's own, set up by
    // TIFFWriteCheck and handed out by TIFFGetField; the shared entries are filled in there
    // before TIFFWriteDirectory writes both arrays. Cells written with TIFFWriteRawTile are
    // never shared, so libtiff's own bookkeeping of them is untouched.
    const uint64_t* offsets = nullptr;
    const uint64_t* counts = nullptr;
    if (!TIFFWriteCheck(tiff_, 1, "qrx export") || !TIFFGetField(tiff_, TIFFTAG_TILEOFFSETS, &offsets) ||
        !TIFFGetField(tiff_, TIFFTAG_TILEBYTECOUNTS, &counts) || offsets == nullptr || counts == nullptr) {
      *error = Failure("libtiff did not set up the tile arrays");
      return false;
    }
    for (const auto& s : shared_) {
      if (s.first >= tileCount_ || counts[s.first] != 0) {
        *error = "a shared tile was also written";
        return false;
      }
      const_cast<uint64_t*>(offsets)[s.first] = s.second.first;
      const_cast<uint64_t*>(counts)[s.first] = s.second.second;
    }
    shared_.clear();
  }
  if (!TIFFWriteDirectory(tiff_)) {
    *error = Failure("the page's directory cannot be written");
    return false;
  }
  return true;
}

bool TiffOutput::Close(std::string* error) {
  TIFF* t = tiff_;
  tiff_ = nullptr;
  fd_ = -1;
  // TIFFClose has no result: a failed final write shows as an error message from libtiff.
  lastError_.clear();
  TIFFClose(t);
  if (!lastError_.empty()) {
    *error = Failure("the file cannot be finished");
    return false;
  }
  return true;
}

}  // namespace qrx_tool
