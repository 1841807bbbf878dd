#include "tools/qrx/report.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "utils/qrx_error.h"

namespace qrx_tool {

const char* ModuleName(uint32_t moduleByte) {
  switch (moduleByte) {
    case QRX_MODULE_FILE_ENCODE:
      return "writer (file_encode)";
    case QRX_MODULE_FILE_DECODE:
      return "reader (file_decode)";
    case QRX_MODULE_FILE_COMMON:
      return "handle and shared JPEG helpers (file_common)";
    case QRX_MODULE_DATA_ENTRY:
      return "data entry (data_entry)";
    case QRX_MODULE_QRX_API:
      return "C interface (qrx_api)";
    case QRX_MODULE_READER_PIXELS:
      return "pixel and tile reader (reader_pixels)";
    case QRX_MODULE_LEVEL_CODING:
      return "level coding (qrx_api_coding)";
    case QRX_MODULE_KREL_RESIZE:
      return "image resizer (krel_simp_resize)";
    case QRX_MODULE_KREL_SIMPLIFY:
      return "pyramid simplification (krel_simplify)";
    case QRX_MODULE_KREL_JPEG:
      return "JPEG coder facade (krel_simp_jpeg)";
    case QRX_MODULE_KREL_DECODE:
      return "JPEG decoder (krel_simp_jpeg_pri_decode)";
    case QRX_MODULE_KREL_DECODE_HEADER:
      return "JPEG marker parser (krel_simp_jpeg_pri_decode_header)";
    case QRX_MODULE_KREL_ENCODE:
      return "JPEG encoder (krel_simp_jpeg_pri_encode)";
    default:
      return "unknown module";
  }
}

const char* KindName(uint32_t moduleByte, uint32_t kindByte) {
  const bool kernel = moduleByte >= QRX_MODULE_KREL_RESIZE && moduleByte <= QRX_MODULE_KREL_ENCODE;
  switch (kindByte) {
    case QRX_KIND_MEMORY:
      return "memory cannot be allocated";
    case QRX_KIND_INVALID:
      return kernel ? "invalid or unsupported input" : "invalid argument or data";
    case QRX_KIND_STATE:
      return kernel ? "malformed stream or step not allowed in this state"
                    : "state conflict (duplicate, overlap, missing record, earlier failure or call out of order)";
    case QRX_KIND_READ:
      return kernel ? "pool or buffer exhausted" : "file cannot be read";
    case QRX_KIND_CREATE:
      return kernel ? "unsupported case or step cannot complete" : "file cannot be created or written";
    default:
      return "unknown kind";
  }
}

std::string DescribeCode(uint32_t code) {
  const uint32_t module = QrxErrModule(code);
  const uint32_t kind = QrxErrKind(code);
  char text[320];
  snprintf(text, sizeof(text), "0x%08" PRIX32 " (module 0x%02" PRIX32 " %s, line %" PRIu32 ", kind 0x%02" PRIX32 " %s)",
           code, module, ModuleName(module), QrxErrLine(code), kind, KindName(module, kind));
  return text;
}

void PrintLibraryError(const char* command, const std::string& what, uint32_t code) {
  fprintf(stderr, "qrx %s: %s: error %s\n", command, what.c_str(), DescribeCode(code).c_str());
}

void PrintError(const char* command, const std::string& message) {
  fprintf(stderr, "qrx %s: %s\n", command, message.c_str());
}

// Exponent notation only for very small or very large magnitudes ("40", not "4e+01").
static bool Plain(const char* text, double value) {
  const double magnitude = std::fabs(value);
  return strchr(text, 'e') == nullptr || magnitude < 1e-4 || magnitude >= 1e15;
}

std::string FloatText(float value) {
  char text[48];
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(text, sizeof(text), "%.*g", precision, static_cast<double>(value));
    if (strtof(text, nullptr) == value && Plain(text, value)) break;
  }
  return text;
}

static std::string DoubleText(double value) {
  char text[48];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(text, sizeof(text), "%.*g", precision, value);
    if (strtod(text, nullptr) == value && Plain(text, value)) break;
  }
  return text;
}

// Length of the valid UTF-8 sequence starting at s[i] (overlong forms, surrogates and values
// above U+10FFFF are invalid), or 0.
static size_t Utf8SequenceLength(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t value = 0;
  if (lead < 0x80) {
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

std::string JsonQuote(const std::string& value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04X", c);
      out += escaped, ++i;
    } else {
      const size_t length = Utf8SequenceLength(value, i);
      if (length == 0) {  // a stray byte: shown as the Latin-1 character of the same value
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\u%04X", c);
        out += escaped, ++i;
      } else {
        out.append(value, i, length);
        i += length;
      }
    }
  }
  out += '"';
  return out;
}

void JsonWriter::Newline() {
  fputc('\n', out_);
  for (size_t i = 0; i < stack_.size(); ++i) {
    fputs("  ", out_);
  }
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().empty) {
      fputc(',', out_);
    }
    stack_.back().empty = false;
    Newline();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  fputc('{', out_);
  stack_.push_back({false, true});
}

void JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) {
    Newline();
  }
  fputc('}', out_);
}

void JsonWriter::BeginArray() {
  BeforeValue();
  fputc('[', out_);
  stack_.push_back({true, true});
}

void JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) {
    Newline();
  }
  fputc(']', out_);
}

void JsonWriter::Key(const char* key) {
  BeforeValue();
  fprintf(out_, "%s: ", JsonQuote(key).c_str());
  afterKey_ = true;
}

void JsonWriter::String(const std::string& value) {
  BeforeValue();
  fputs(JsonQuote(value).c_str(), out_);
}

void JsonWriter::UInt(uint64_t value) {
  BeforeValue();
  fprintf(out_, "%" PRIu64, value);
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  fprintf(out_, "%" PRId64, value);
}

void JsonWriter::Float(float value) {
  BeforeValue();
  fputs(std::isfinite(value) ? FloatText(value).c_str() : "null", out_);
}

void JsonWriter::Double(double value) {
  BeforeValue();
  fputs(std::isfinite(value) ? DoubleText(value).c_str() : "null", out_);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  fputs(value ? "true" : "false", out_);
}

void JsonWriter::Null() {
  BeforeValue();
  fputs("null", out_);
}

void JsonWriter::End() { fputc('\n', out_); }

}  // namespace qrx_tool
