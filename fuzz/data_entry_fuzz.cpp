// Entry trees from arbitrary bytes. The first byte picks the header width (16, 32, 64); the
// rest is one root entry: its header, then the value as the reader would have read it (the
// root's length is taken as the bytes that are actually there, and its type as a sequence).
// A tree that parses must serialise back to exactly the bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// Every parsed value must lie inside the root's buffer; reading it all lets AddressSanitizer
// check that, and ToString reads the first bytes of each leaf.
void Walk(const DataEntryNode& root) {
  std::vector<const DataEntryNode*> stack{&root};
  const uint8_t* begin = root.value;
  const uint8_t* end = root.value + root.length;
  volatile uint8_t sink = 0;
  while (!stack.empty()) {
    const DataEntryNode* node = stack.back();
    stack.pop_back();
    (void)node->ToString();
    if (node != &root && node->value != nullptr) {
      if (node->value < begin || node->length > static_cast<uint64_t>(end - node->value)) abort();
      for (uint64_t i = 0; i < node->length; ++i) sink = sink ^ node->value[i];
    }
    if (node->dt == DT_SEQUENCE && node->children.size() != node->count) abort();
    for (const DataEntryNode& child : node->children) stack.push_back(&child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sinkLog = [] {
    FILE* f = fopen("/dev/null", "wb");
    QrxSetLogFile(f);  // the error lines are formatted too
    return f;
  }();
  (void)sinkLog;
  if (size < 1) return 0;
  static const uint32_t kWidths[] = {16, 32, 64};
  const uint32_t width = kWidths[data[0] % 3];
  const uint32_t hdr = DataEntryNode::GetDeHdrSize(width);
  if (size - 1 < hdr) return 0;
  const uint8_t* entry = data + 1;
  const size_t avail = size - 1 - hdr;

  DataEntryNode root;
  root.DeserializeHdr(width, entry);
  root.dt = DT_SEQUENCE;
  root.length = avail;
  // Exactly the value's bytes, so that any read past them is caught.
  root.value = static_cast<uint8_t*>(QrxMalloc(avail));
  if (root.value == nullptr) return 0;
  if (avail > 0) std::memcpy(root.value, entry + hdr, avail);

  const uint32_t ret = DataEntryNode::BuildEntryNode(width, root);
  if (ret != QRX_OK) {
    if (QrxErrModule(ret) != QRX_MODULE_DATA_ENTRY) abort();
    if (QrxErrKind(ret) != QRX_KIND_INVALID && QrxErrKind(ret) != QRX_KIND_MEMORY) abort();
    return 0;
  }
  Walk(root);

  // The fields of a narrow header cannot carry a longer value; compare only what fits.
  const uint64_t fieldMax = width == 16 ? 0xFFFFull : width == 32 ? 0xFFFFFFFFull : ~0ull;
  if (avail > fieldMax) return 0;
  const uint32_t persist = root.GetPersistLength(width);
  if (persist != hdr + avail) abort();
  std::vector<uint8_t> expected(entry, entry + hdr + avail);
  root.SerializeHdr(width, expected.data());  // the root header with the type and length used here
  uint8_t* out = static_cast<uint8_t*>(QrxMalloc(persist));
  uint64_t written = 0;
  if (root.SerializeToStr(width, out, persist, written) != QRX_OK) abort();
  if (written != persist || std::memcmp(out, expected.data(), persist) != 0) abort();
  QrxFree(out);
  return 0;
}
