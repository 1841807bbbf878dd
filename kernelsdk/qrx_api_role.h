// The role of a handle, resolved once per exported call: a writer function given a reader (or a
// reader function given a writer) writes one line beginning "check handle role error! " on
// standard error and is refused by its caller, untouched.
#ifndef QRX_KERNELSDK_QRX_API_ROLE_H
#define QRX_KERNELSDK_QRX_API_ROLE_H

#include <cstdio>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/file_encode.h"

// The writer behind `fp`; null, after the line, when `fp` is a reader.
inline QrxWriter* QrxWriterOf(QrxFormatFileObj* fp) {
  QrxWriter* writer = fp->AsWriter();
  if (writer == nullptr) {
    fprintf(stderr, "check handle role error! fp=%p is a reader handle, a writer is expected\n",
            static_cast<void*>(fp));
  }
  return writer;
}

// The reader behind `fp`; null, after the line, when `fp` is a writer.
inline QrxReader* QrxReaderOf(QrxFormatFileObj* fp) {
  QrxReader* reader = fp->AsReader();
  if (reader == nullptr) {
    fprintf(stderr, "check handle role error! fp=%p is a writer handle, a reader is expected\n",
            static_cast<void*>(fp));
  }
  return reader;
}

#endif  // QRX_KERNELSDK_QRX_API_ROLE_H
