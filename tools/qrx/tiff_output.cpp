#include "tools/qrx/tiff_output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utils/qrx_const.h"

namespace qrx_tool {

// libtiff writes a tile with a seek to the end and one write of its bytes: thousands of small
// writes, each straddling pages of the page cache. Appends are gathered here into large writes
// (pwritev); bytes that stay valid until the file is closed (the source's mapping) are gathered
// by address, the rest copied into a buffer. Every other access (a read, a write elsewhere)
// first writes out what is gathered.
class TiffOutput::BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buffer_(new uint8_t[kCapacity]) { pending_.reserve(kMaxPieces); }
  ~BufferedFile() { Close(); }
  int Close() {
    if (fd_ < 0) return 0;
    Flush();
    if (close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    return error_ == 0 ? 0 : -1;
  }
  int Error() const { return error_; }
  // The next write's bytes stay valid until Close: gathered without a copy.
  void NextWriteStable(bool stable) { stable_ = stable; }

  static tmsize_t Read(thandle_t h, void* data, tmsize_t n) {
    auto* f = static_cast<BufferedFile*>(h);
    if (!f->Flush() || n < 0) return -1;
    const ssize_t got = pread(f->fd_, data, static_cast<size_t>(n), static_cast<off_t>(f->pos_));
    if (got > 0) f->pos_ += static_cast<uint64_t>(got);
    return got;
  }
  static tmsize_t Write(thandle_t h, void* data, tmsize_t n) {
    auto* f = static_cast<BufferedFile*>(h);
    if (n < 0) return -1;
    const size_t length = static_cast<size_t>(n);
    const bool copy = !f->stable_;
    const bool fits = f->pos_ == f->start_ + f->length_ && f->pending_.size() < kMaxPieces &&
                      (!copy || f->used_ + length <= kCapacity);
    if (!fits) {
      if (!f->Flush()) return -1;
      f->start_ = f->pos_;
    }
    if (copy && length > kCapacity) {  // too large to gather: written at once
      if (!f->WriteAt(static_cast<const uint8_t*>(data), length, f->pos_)) return -1;
      f->start_ = f->pos_ + length;
    } else {
      void* at = data;
      if (copy) {
        at = f->buffer_.get() + f->used_;
        memcpy(at, data, length);
        f->used_ += length;
      }
      f->pending_.push_back(iovec{at, length});
      f->length_ += length;
    }
    f->pos_ += length;
    f->size_ = std::max(f->size_, f->pos_);
    return n;
  }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<BufferedFile*>(h);
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos_ : f->size_;
    f->pos_ = base + offset;
    return f->pos_;
  }
  static int CloseProc(thandle_t h) { return static_cast<BufferedFile*>(h)->Close(); }
  static toff_t Size(thandle_t h) { return static_cast<BufferedFile*>(h)->size_; }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}

 private:
  static constexpr size_t kCapacity = 4u << 20;
  static constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux

  bool Flush() {
    size_t piece = 0;
    while (piece < pending_.size() && error_ == 0) {
      const int count = static_cast<int>(pending_.size() - piece);
      const ssize_t put = pwritev(fd_, pending_.data() + piece, count, static_cast<off_t>(start_));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error_ = put < 0 ? errno : ENOSPC;
        break;
      }
      start_ += static_cast<uint64_t>(put);
      for (size_t left = static_cast<size_t>(put); left > 0;) {  // past what was written
        iovec& v = pending_[piece];
        const size_t step = std::min(left, v.iov_len);
        v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
        v.iov_len -= step;
        left -= step;
        if (v.iov_len == 0) ++piece;
      }
    }
    pending_.clear();
    length_ = 0;
    used_ = 0;
    return error_ == 0;
  }
  bool WriteAt(const uint8_t* data, size_t length, uint64_t at) {
    while (length > 0 && error_ == 0) {
      const ssize_t put = pwrite(fd_, data, length, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error_ = put < 0 ? errno : ENOSPC;
        break;
      }
      data += put, length -= static_cast<size_t>(put), at += static_cast<uint64_t>(put);
    }
    return error_ == 0;
  }

  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;  // copies of the bytes that do not stay valid
  size_t used_ = 0;                    // of buffer_
  std::vector<iovec> pending_;         // gathered pieces, in file order from start_
  uint64_t start_ = 0;                 // file position of the gathered bytes
  size_t length_ = 0;                  // bytes gathered
  uint64_t pos_ = 0;                   // libtiff's position
  uint64_t size_ = 0;                  // the file's size, gathered bytes included
  bool stable_ = false;
  int error_ = 0;  // errno of the first failed write
};

TiffOutput::TiffOutput() = default;

TiffOutput::~TiffOutput() {
  if (tiff_ != nullptr) TIFFClose(tiff_);  // closes the file too
}

int TiffOutput::OnError(TIFF*, void* self, const char* module, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  static_cast<TiffOutput*>(self)->lastError_ = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  return 1;  // handled: nothing more goes to standard error
}

std::string TiffOutput::Failure(const char* what) const {
  // libtiff's own words do not say why a write failed; the system's reason (a full disk) does.
  const int reason = file_ != nullptr ? file_->Error() : 0;
  return std::string(what) + (lastError_.empty() ? std::string() : " (" + lastError_ + ")") +
         (reason != 0 ? std::string(": ") + strerror(reason) : std::string());
}

bool TiffOutput::Open(int fd, const std::string& name, bool bigTiff, std::string* error) {
  file_ = std::make_unique<BufferedFile>(fd);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    *error = "out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, this);
  tiff_ = TIFFClientOpenExt(name.c_str(), bigTiff ? "w8" : "w", file_.get(), BufferedFile::Read, BufferedFile::Write,
                            BufferedFile::Seek, BufferedFile::CloseProc, BufferedFile::Size, BufferedFile::Map,
                            BufferedFile::Unmap, options);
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
    tilesAcross_ = QrxCeilDiv(page.width, page.tileWidth);
    tilesDown_ = QrxCeilDiv(page.height, page.tileHeight);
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
  ok = ok && TIFFSetField(t, TIFFTAG_SOFTWARE, page.software.c_str());
  if (!page.make.empty()) ok = ok && TIFFSetField(t, TIFFTAG_MAKE, page.make.c_str());
  if (!page.model.empty()) ok = ok && TIFFSetField(t, TIFFTAG_MODEL, page.model.c_str());
  if (!page.dateTime.empty()) ok = ok && TIFFSetField(t, TIFFTAG_DATETIME, page.dateTime.c_str());
  if (page.subIfds > 0) {
    // libtiff fills in the offsets as it writes the next `subIfds` directories.
    const std::vector<toff_t> placeholders(page.subIfds, 0);
    ok = ok && TIFFSetField(t, TIFFTAG_SUBIFD, page.subIfds, placeholders.data());
  }
  if (!ok) *error = Failure("libtiff refused a tag of the page");
  return ok;
}

bool TiffOutput::WriteTile(uint32_t index, const uint8_t* data, size_t length, bool stable, uint64_t* offset,
                           std::string* error) {
  file_->NextWriteStable(stable);
  // libtiff only reads the bytes; its interface takes them as non-const.
  const bool written =
      index < tileCount_ && TIFFWriteRawTile(tiff_, index, const_cast<uint8_t*>(data), static_cast<tmsize_t>(length)) ==
                                static_cast<tmsize_t>(length);
  file_->NextWriteStable(false);
  if (!written) {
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
  // TIFFClose has no result: a failed final write shows as an error message from libtiff, or
  // as the file's own error when gathered bytes could not be written.
  lastError_.clear();
  TIFFClose(t);
  if (!lastError_.empty() || file_->Error() != 0) {
    *error = Failure("the file cannot be finished");
    return false;
  }
  return true;
}

}  // namespace qrx_tool
