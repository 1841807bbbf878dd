// Opening a reader: from a path, from the caller's I/O callbacks or from a URL, each returning a
// code that says why a slide does not open. GetQrxReader, GetQrxReaderFromIo and
// GetQrxReaderFromUrlEx of qrx_api.cpp are thin wrappers over these. No C++ exception leaves
// this file.
#define QRX_MODULE QRX_MODULE_QRX_API_OPEN

#include "kernelsdk/qrx_api_open.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/qrx_api_check.h"
#include "kernelsdk/url_source.h"
#include "qrx_sdk.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// The bytes of the signature every container starts with.
constexpr size_t kSignatureLength = 6;

std::unique_ptr<QrxReader> NewReaderHandle() { return std::make_unique<QrxReader>(); }

// Why the decoding of `fp`'s source failed with `decoded`. The reader's code names the record it
// stopped at; when the bytes themselves say more (none at all, no signature, a file that ends
// before what it declares, a device that failed) the code says that instead.
uint32_t OpeningFailure(const QrxReader& fp, uint32_t decoded) {
  QrxByteSource* source = fp.Source();
  if (source == nullptr || QrxErrKind(decoded) == QRX_KIND_MEMORY) {
    return decoded;
  }
  const uint32_t sourceKind = source->FailureKind();  // before the signature read below adds its own
  if (source->Size() == 0) {
    QRX_LOG_ERROR("the file is empty!\n");
    return QRX_ERR(QRX_KIND_TRUNCATED);
  }
  uint8_t head[kSignatureLength] = {0};
  const bool hasSignature = source->Size() >= kSignatureLength &&
                            source->ReadAt(0, head, kSignatureLength) == kSignatureLength &&
                            std::memcmp(head, QrxConst::SIGNATURE, kSignatureLength) == 0;
  if (sourceKind != 0 && sourceKind != QRX_KIND_TRUNCATED) {
    QRX_LOG_ERROR("read failed! kind=0x%02X\n", sourceKind);
    return QRX_MAKE_ERR(QRX_MODULE, __LINE__, sourceKind);
  }
  if (!hasSignature) {
    return QRX_ERR(QRX_KIND_NOT_CONTAINER);
  }
  // The reader's read kind while decoding means the same: a record declares more bytes than the
  // file has left.
  const bool readerFoundEnd = QrxErrModule(decoded) == QRX_MODULE_FILE_DECODE && QrxErrKind(decoded) == QRX_KIND_READ;
  if (sourceKind == QRX_KIND_TRUNCATED || readerFoundEnd) {
    QRX_LOG_ERROR("the file ends before the data it declares! fileSize=%lu\n", source->Size());
    return QRX_ERR(QRX_KIND_TRUNCATED);
  }
  return decoded;
}

// Decodes `source` into a new reader handle stored in `*reader`; the code of OpeningFailure
// otherwise.
uint32_t DecodeInto(std::unique_ptr<QrxByteSource> source, const std::string& name, QrxFormatFileObj** reader) {
  std::unique_ptr<QrxReader> fp = NewReaderHandle();
  const uint32_t decoded = fp->DecodeQrxSource(std::move(source), name);
  if (decoded != QRX_OK) {
    return OpeningFailure(*fp, decoded);
  }
  *reader = fp.release();
  return QRX_OK;
}

// Runs one way of opening; an allocation that fails on the way is the memory kind.
template <typename Open>
uint32_t CatchingAllocation(const char* func, Open&& open) {
  try {
    return open();
  } catch (const std::exception&) {
  }
  QRX_LOG_AT_FUNC("ERROR", func, "allocate memory error!\n");
  return QRX_ERR(QRX_KIND_MEMORY);
}

}  // namespace

uint32_t GetQrxReaderEx(const char* path, QrxFormatFileObj** reader) {
  QRX_CHECK_ARGS(path == nullptr || reader == nullptr, "fileName=%p, reader=%p\n", QrxArg(path), QrxArg(reader));
  *reader = nullptr;
  return CatchingAllocation(__func__, [&]() -> uint32_t {
    uint32_t kind = 0;
    uint64_t size = 0;
    QrxFileHandle file = QrxOpenFileToRead(path, &kind, &size);
    if (file == nullptr) {
      QRX_LOG_AT_FUNC("ERROR", "DecodeQrxFormatFile", "open file failed!\n");  // the reader's line, as ever
      return QRX_MAKE_ERR(QRX_MODULE, __LINE__, kind);
    }
    // The source owns the stream from here, whatever happens next.
    auto source = std::make_unique<QrxFileSource>(file, size);
    return DecodeInto(std::move(source), path, reader);
  });
}

uint32_t GetQrxReaderFromIoEx(const QrxIoSource* io, QrxFormatFileObj** reader) {
  QRX_CHECK_ARGS(io == nullptr || io->size == nullptr || io->readAt == nullptr || reader == nullptr,
                 "io=%p, reader=%p\n", QrxArg(io), QrxArg(reader));
  *reader = nullptr;
  // From here `io->user` is ours: the source releases it once, whatever happens below.
  bool sourceMade = false;  // then the source (or the handle holding it) calls `release`
  const uint32_t ret = CatchingAllocation(__func__, [&]() -> uint32_t {
    uint64_t size = 0;
    const int sized = io->size(io->user, &size);
    auto source = std::make_unique<QrxIoByteSource>(*io, size);
    sourceMade = true;
    if (sized != 0) {
      QRX_LOG_AT_FUNC("ERROR", "GetQrxReaderFromIoEx", "io size failed! result=%d\n", sized);
      return QRX_ERR(QRX_KIND_READ);
    }
    return DecodeInto(std::move(source), "(io source)", reader);
  });
  if (!sourceMade && io->release != nullptr) {
    io->release(io->user);
  }
  return ret;
}

// The URL opening of both GetQrxReaderFromUrlEx (with the reason in words) and
// GetQrxReaderFromUrlWithCode (with a code). Writes nothing to standard error.
uint32_t QrxOpenUrlReader(const char* url, const QrxUrlOptions* options, QrxFormatFileObj** reader, std::string& why) {
  *reader = nullptr;
  uint32_t ret = QRX_OK;
  try {
    std::unique_ptr<QrxByteSource> source = QrxOpenUrlSource(url, QrxUrlOptionsOrDefaults(options), why);
    if (source == nullptr) {
      ret = QRX_ERR(QRX_KIND_READ);
    } else {
      ret = DecodeInto(std::move(source), QrxRedactUrl(url), reader);
      if (ret == QRX_OK) {
        return QRX_OK;
      }
      // The reason of a failed read is the source's; otherwise the bytes are no valid slide.
      why = QrxRedactUrl(url) + ": not a valid slide, or a read failed (see the log)";
    }
  } catch (const std::exception&) {
    why = "allocate memory error";
    ret = QRX_ERR(QRX_KIND_MEMORY);
  }
  QRX_LOG_ERROR("open url failed! %s\n", why.c_str());
  return ret;
}

uint32_t GetQrxReaderFromUrlWithCode(const char* url, const QrxUrlOptions* options, QrxFormatFileObj** reader) {
  QRX_CHECK_ARGS(url == nullptr || reader == nullptr, "url=%p, reader=%p\n", QrxArg(url), QrxArg(reader));
  std::string why;
  return QrxOpenUrlReader(url, options, reader, why);
}
