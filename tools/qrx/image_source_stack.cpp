// Z-stacks for `qrx create`: the pictures of a slide scanned at several focal planes, one picture
// per plane, from a folder of pictures, a list of them, or the Z planes of an OME-TIFF or an
// ImageJ stack. Each plane
// is an ordinary image source; the stack only says which pictures, in which order, how far apart.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/qrx/image_source.h"
#include "tools/qrx/source_properties.h"

namespace qrx_tool {
namespace {

namespace fs = std::filesystem;

bool IsTiffFile(const std::string& path) {
  unsigned char b[4] = {};
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const size_t got = fread(b, 1, sizeof(b), file);
  fclose(file);
  return got == 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
}

// The first page's description and the number of pages of the main chain (SubIFDs, which hold
// reduced resolutions, are not counted). False when libtiff cannot open the file.
bool TiffDescription(const std::string& path, std::string* description, uint32_t* pages) {
  InstallTiffHandlers();
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return false;
  const char* text = nullptr;
  *description = TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr ? text : "";
  *pages = static_cast<uint32_t>(TIFFNumberOfDirectories(tiff));
  TIFFClose(tiff);
  return true;
}

// The slices of an ImageJ stack, from the description ImageJ writes on the first page
// ("ImageJ=1.54f\nimages=5\nslices=5\nspacing=1.5\nunit=micron"): one page per slice, from the
// first page, `spacing` apart when its unit is a length. False for any other description, or for a
// stack of several channels or time points.
bool ReadImageJSlices(const std::string& description, OmeZPlanes* planes, std::string* why) {
  *planes = OmeZPlanes();
  if (description.compare(0, 7, "ImageJ=") != 0) {
    *why = "no ImageJ description";
    return false;
  }
  std::map<std::string, std::string> values;
  size_t at = 0;
  while (at < description.size()) {
    size_t end = description.find('\n', at);
    if (end == std::string::npos) end = description.size();
    const std::string line = description.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  const auto number = [&values](const char* key, double fallback) {
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const double value = strtod(it->second.c_str(), &end);
    return end != it->second.c_str() && std::isfinite(value) ? value : 0.0;
  };
  if (number("channels", 1) != 1 || number("frames", 1) != 1) {
    *why = "its stack holds several channels or time points";
    return false;
  }
  const double slices = number("slices", number("images", 1));
  if (slices < 1 || slices > 4096) {
    *why = "its description states no number of slices";
    return false;
  }
  planes->count = static_cast<uint32_t>(slices);
  // ImageJ's length units; "pixel" (its default) and anything else say nothing of distance.
  static const struct {
    const char* name;
    double um;
  } kUnits[] = {{"micron", 1.0}, {"um", 1.0}, {"\xC2\xB5m", 1.0}, {"\\u00B5m", 1.0}, {"nm", 1e-3}, {"mm", 1e3}};
  const auto unit = values.find("unit");
  const double spacing = number("spacing", 0.0);
  for (const auto& u : kUnits) {
    if (unit == values.end() || unit->second != u.name || !(spacing > 0)) continue;
    for (uint32_t z = 0; z < planes->count; ++z) planes->offsetsUm.push_back(z * spacing * u.um);
  }
  return true;
}

// The Z planes of a TIFF file's first page description, OME-XML or ImageJ's; `kind` names it.
bool ReadTiffZPlanes(const std::string& description, OmeZPlanes* planes, std::string* kind, std::string* why) {
  if (ReadImageJSlices(description, planes, why)) {
    *kind = "ImageJ TIFF";
    return true;
  }
  *kind = "OME-TIFF";
  return ReadOmeZPlanes(description, planes, why);
}

// The Z planes of an OME-TIFF or ImageJ TIFF with more than one; false when `path` is no such file.
bool TiffZStack(const std::string& path, OmeZPlanes* planes, uint32_t* pages) {
  std::string description, kind, why;
  return IsTiffFile(path) && TiffDescription(path, &description, pages) &&
         ReadTiffZPlanes(description, planes, &kind, &why) && planes->count > 1;
}

bool OpenTiffStack(const std::string& path, PlaneStack* stack, std::string* error) {
  OmeZPlanes z;
  uint32_t pages = 0;
  std::string description, kind, why;
  if (!IsTiffFile(path) || !TiffDescription(path, &description, &pages)) {
    *error = path + ": cannot open as TIFF" + (LastTiffError().empty() ? "" : " (" + LastTiffError() + ")");
    return false;
  }
  if (!ReadTiffZPlanes(description, &z, &kind, &why)) {
    *error = path + ": not a z-stack TIFF (OME-TIFF or ImageJ): " + why;
    return false;
  }
  if (z.firstIfd > pages || z.count > pages - z.firstIfd) {
    *error = path + ": its description states " + std::to_string(z.count) + " Z planes from page " +
             std::to_string(z.firstIfd) + ", the file has " + std::to_string(pages) + " pages";
    return false;
  }
  for (uint32_t plane = 0; plane < z.count; ++plane) {
    std::unique_ptr<ImageSource> source = OpenTiffPageSource(path, z.firstIfd + plane, error);
    if (source == nullptr) return false;
    stack->planes.push_back(std::move(source));
  }
  stack->offsetsUm = z.offsetsUm;
  stack->what = kind + " with " + std::to_string(z.count) + " Z planes";
  return true;
}

}  // namespace

bool IsPlaneStackInput(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return !IsDicomInput(path);
  OmeZPlanes planes;
  uint32_t pages = 0;
  return TiffZStack(path, &planes, &pages);
}

bool OpenPlaneList(const std::vector<std::string>& paths, const std::string& format, PlaneStack* stack,
                   std::string* error) {
  for (const std::string& path : paths) {
    std::unique_ptr<ImageSource> source = OpenImageSource(path, format, error);
    if (source == nullptr) return false;
    stack->planes.push_back(std::move(source));
  }
  if (!stack->planes.empty()) {
    stack->what = std::to_string(paths.size()) + " " + stack->planes[0]->FormatName() + " pictures";
  }
  return true;
}

bool OpenPlaneStack(const std::string& path, const std::string& format, PlaneStack* stack, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return OpenTiffStack(path, stack, error);
  std::vector<std::string> pictures;
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name[0] != '.' && e.is_regular_file(ec)) pictures.push_back(e.path().string());
  }
  if (ec) {
    *error = "cannot list the folder " + path + ": " + ec.message();
    return false;
  }
  if (pictures.empty()) {
    *error = path + " is a folder without pictures (a z-stack folder holds one picture per focal plane)";
    return false;
  }
  std::sort(pictures.begin(), pictures.end());
  return OpenPlaneList(pictures, format, stack, error);
}

}  // namespace qrx_tool
