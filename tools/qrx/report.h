// Text the qrx program prints: library result codes decoded into words, the error line every
// subcommand ends with on failure, and a small JSON writer for the machine-readable outputs.
#ifndef QRX_TOOLS_QRX_REPORT_H
#define QRX_TOOLS_QRX_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qrx_tool {

// The library's words for a code (QrxErrorText), e.g.
// "0xA1002AFC (module 0xA1 reader (file_decode), line 42, kind 0xFC invalid argument or data)".
std::string DescribeCode(uint32_t code);
// True when `code`, returned by QrxReadLabel, QrxReadPreview or QrxReadThumb, means the slide has
// no such picture.
bool IsAbsentPicture(uint32_t code);
// True when an opening's `code` says the file itself could not be opened (missing, not
// permitted, a directory), not that its content is no slide.
bool IsFileNotOpened(uint32_t code);

// Writes "qrx <command>: <what>: error <DescribeCode(code)>" to standard error.
void PrintLibraryError(const char* command, const std::string& what, uint32_t code);
// Writes "qrx <command>: <message>" to standard error.
void PrintError(const char* command, const std::string& message);

// Shortest decimal text that reads back as the same float ("40", "0.25", "0.100000001" never
// appears for 0.1f: "0.1").
std::string FloatText(float value);

// A streaming JSON writer producing stable, indented output. Keys are written in call order.
class JsonWriter {
 public:
  explicit JsonWriter(FILE* out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(const char* key);
  void String(const std::string& value);  // bytes that are not valid UTF-8 are escaped as \u00XX
  void UInt(uint64_t value);
  void Int(int64_t value);
  void Float(float value);    // FloatText; non-finite values are written as null
  void Double(double value);  // shortest round-trip text; non-finite values are written as null
  void Bool(bool value);
  void Null();
  // A key and its value in one call.
  void Field(const char* key, const std::string& value) { Key(key), String(value); }
  void Field(const char* key, const char* value) { Key(key), String(value); }
  void FieldUInt(const char* key, uint64_t value) { Key(key), UInt(value); }
  void FieldFloat(const char* key, float value) { Key(key), Float(value); }
  void FieldDouble(const char* key, double value) { Key(key), Double(value); }
  void FieldBool(const char* key, bool value) { Key(key), Bool(value); }
  void BeginObject(const char* key) { Key(key), BeginObject(); }
  void BeginArray(const char* key) { Key(key), BeginArray(); }
  // Finishes the document with a newline.
  void End();

 private:
  void BeforeValue();
  void Newline();
  FILE* out_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// JSON string literal of `value`, quotes included.
std::string JsonQuote(const std::string& value);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_REPORT_H
