// The words of the result codes and the library's version: the text table is expanded from the
// module and kind lists of utils/qrx_error.h, the only place that spells them out.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qrx_sdk.h"
#include "qrx_version.h"
#include "utils/qrx_error.h"

namespace {

struct ModuleWords {
  uint32_t byte;
  const char* source;
  const char* words;
};

// A kind carries two wordings because the same kind byte reads differently when a kernel module
// raised it; KindText picks between them.
struct KindWords {
  uint32_t byte;
  const char* words;
  const char* kernelWords;
};

// Keeps three of the list's four columns, dropping the constant. The trailing comma separates the
// rows, so a module added to the list appears here without an edit.
#define QRX_MODULE_ROW(byte, constant, source, words) {byte, source, words},
constexpr ModuleWords kModules[] = {QRX_MODULE_LIST(QRX_MODULE_ROW)};
#undef QRX_MODULE_ROW

#define QRX_KIND_ROW(byte, constant, words, kernelWords) {byte, words, kernelWords},
constexpr KindWords kKinds[] = {QRX_KIND_LIST(QRX_KIND_ROW)};
#undef QRX_KIND_ROW

// The public kind names and the internal list must agree byte for byte.
static_assert(QRX_ERROR_KIND_NO_SPACE == QRX_KIND_NO_SPACE && QRX_ERROR_KIND_TRUNCATED == QRX_KIND_TRUNCATED &&
                  QRX_ERROR_KIND_NOT_CONTAINER == QRX_KIND_NOT_CONTAINER &&
                  QRX_ERROR_KIND_DIRECTORY == QRX_KIND_DIRECTORY && QRX_ERROR_KIND_PERMISSION == QRX_KIND_PERMISSION &&
                  QRX_ERROR_KIND_NOT_FOUND == QRX_KIND_NOT_FOUND && QRX_ERROR_KIND_MEMORY == QRX_KIND_MEMORY &&
                  QRX_ERROR_KIND_INVALID == QRX_KIND_INVALID && QRX_ERROR_KIND_STATE == QRX_KIND_STATE &&
                  QRX_ERROR_KIND_READ == QRX_KIND_READ && QRX_ERROR_KIND_CREATE == QRX_KIND_CREATE,
              "QRX_ERROR_KIND_* of qrx_sdk.h differ from QRX_KIND_LIST");

// Null means the byte is not in the list; QrxErrorText then prints "unknown module" rather than
// failing.
const ModuleWords* FindModule(uint32_t byte) {
  for (const ModuleWords& m : kModules) {
    if (m.byte == byte) return &m;
  }
  return nullptr;
}

// Never returns null, as the result goes straight into a "%s".
const char* KindText(uint32_t module, uint32_t kind) {
  for (const KindWords& k : kKinds) {
    if (k.byte == kind) return QrxIsKernelModule(module) ? k.kernelWords : k.words;
  }
  return "unknown kind";
}

}  // namespace

uint32_t QrxErrorKind(uint32_t code) { return QrxErrKind(code); }

// Returns the full text length without the terminator, even when `size` cut the text: "success"
// into 4 bytes stores "suc" and returns 7. A caller can therefore measure with a null buffer, then
// allocate the result plus one.
size_t QrxErrorText(uint32_t code, char* buffer, size_t size) {
  // snprintf accepts a null buffer only with size zero.
  if (buffer == nullptr) {
    size = 0;
  }
  int length = 0;
  if (code == QRX_OK) {
    length = snprintf(buffer, size, "success");
  } else {
    const uint32_t module = QrxErrModule(code);
    const uint32_t kind = QrxErrKind(code);
    const ModuleWords* m = FindModule(module);
    char moduleText[160];
    if (m != nullptr) {
      snprintf(moduleText, sizeof(moduleText), "%s (%s)", m->words, m->source);
    } else {
      snprintf(moduleText, sizeof(moduleText), "unknown module");
    }
    length =
        snprintf(buffer, size, "0x%08" PRIX32 " (module 0x%02" PRIX32 " %s, line %" PRIu32 ", kind 0x%02" PRIX32 " %s)",
                 code, module, moduleText, QrxErrLine(code), kind, KindText(module, kind));
  }
  // A negative snprintf result would turn into a huge size_t, so it is reported as zero.
  return length < 0 ? 0 : static_cast<size_t>(length);
}

const char* QrxGetVersion(void) { return QRX_SDK_VERSION; }
