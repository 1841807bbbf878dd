/*
 * Produces the program's printed text: error lines on standard error, shortest number texts, and
 * JSON streamed straight to a file. In JsonWriter, values and keys first pass through BeforeValue,
 * which uses the stack of open containers and the afterKey_ flag to place commas, line breaks and
 * indentation. The writer does not check the order of calls, so the caller must match each Begin
 * with its End and follow each Key with one value.
 */
#include "tools/qrx/report.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qrx_sdk.h"

namespace qrx_tool {

std::string DescribeCode(uint32_t code) {
  // The first call only measures the text; the second fills the string, with one more byte for the
  // terminator.
  std::string text(QrxErrorText(code, nullptr, 0), '\0');
  (void)QrxErrorText(code, text.data(), text.size() + 1);
  return text;
}

bool IsAbsentPicture(uint32_t code) { return QrxErrorKind(code) == QRX_ERROR_KIND_STATE; }

bool IsFileNotOpened(uint32_t code) {
  const uint32_t kind = QrxErrorKind(code);
  return kind == QRX_ERROR_KIND_NOT_FOUND || kind == QRX_ERROR_KIND_PERMISSION || kind == QRX_ERROR_KIND_DIRECTORY;
}

void PrintLibraryError(const char* command, const std::string& what, uint32_t code) {
  fprintf(stderr, "qrx %s: %s: error %s\n", command, what.c_str(), DescribeCode(code).c_str());
}

void PrintError(const char* command, const std::string& message) {
  fprintf(stderr, "qrx %s: %s\n", command, message.c_str());
}

// Exponent notation only for very small or very large magnitudes ("40", not "4e+01").
static bool Plain(const char* text, double value) {
  // The text is refused only when it has an exponent that the size of the value does not call for.
  const double magnitude = std::fabs(value);
  return strchr(text, 'e') == nullptr || magnitude < 1e-4 || magnitude >= 1e15;
}

// Tries more digits until the text reads back equal and plain: 40 gives "4e+01" at one digit,
// which is refused, then "40". Nine digits identify any finite float, so the last try reads back
// even when it keeps an exponent, as 1234567936 does with "1.23456794e+09".
std::string FloatText(float value) {
  char text[48];
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(text, sizeof(text), "%.*g", precision, static_cast<double>(value));
    if (strtof(text, nullptr) == value && Plain(text, value)) break;
  }
  return text;
}

// The same search for a double, which can need 17 digits.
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
    // The minimum is the smallest value that needs this length; it exposes overlong forms, such as
    // C0 80, which decodes to 0. A valid pair, C3 A9, gives 3 * 64 + 0x29 = 0xE9.
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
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

// A value right after its key stays on the key's line. Otherwise a container's entry gets a comma
// unless it is the first, then a new line; a value outside all containers gets neither.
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
  // The flag is read before the pop discards it, and the pop comes before Newline so that the
  // closing bracket lines up with the parent's entries. An empty object stays "{}". A container
  // must be open here.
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
  // Set after BeforeValue has placed the key, so that the next value skips the comma and line
  // break.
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
  // The temporary string lives until the whole statement ends, so the pointer stays valid for
  // fputs. JSON has no form for infinities or NaN.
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
