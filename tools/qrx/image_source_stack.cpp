// Z-stacks for `qrx create`: the pictures of a slide scanned at several focal planes, one picture
// per plane, from a folder of pictures, a list of them, or the Z planes of an OME-TIFF. Each plane
// is an ordinary image source; the stack only says which pictures, in which order, how far apart.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// The Z planes of an OME-TIFF with more than one; false when `path` is no such file.
bool OmeTiffPlanes(const std::string& path, OmeZPlanes* planes, uint32_t* pages) {
  std::string description, why;
  return IsTiffFile(path) && TiffDescription(path, &description, pages) && ReadOmeZPlanes(description, planes, &why) &&
         planes->count > 1;
}

bool OpenOmeTiffStack(const std::string& path, PlaneStack* stack, std::string* error) {
  OmeZPlanes z;
  uint32_t pages = 0;
  std::string description, why;
  if (!IsTiffFile(path) || !TiffDescription(path, &description, &pages)) {
    *error = path + ": cannot open as TIFF" + (LastTiffError().empty() ? "" : " (" + LastTiffError() + ")");
    return false;
  }
  if (!ReadOmeZPlanes(description, &z, &why)) {
    *error = path + ": not an OME-TIFF z-stack: " + why;
    return false;
  }
  if (z.firstIfd > pages || z.count > pages - z.firstIfd) {
    *error = path + ": its OME-XML states " + std::to_string(z.count) + " Z planes from page " +
             std::to_string(z.firstIfd) + ", the file has " + std::to_string(pages) + " pages";
    return false;
  }
  for (uint32_t plane = 0; plane < z.count; ++plane) {
    std::unique_ptr<ImageSource> source = OpenTiffPageSource(path, z.firstIfd + plane, error);
    if (source == nullptr) return false;
    stack->planes.push_back(std::move(source));
  }
  stack->offsetsUm = z.offsetsUm;
  stack->what = "OME-TIFF with " + std::to_string(z.count) + " Z planes";
  return true;
}

}  // namespace

bool IsPlaneStackInput(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return !IsDicomInput(path);
  OmeZPlanes planes;
  uint32_t pages = 0;
  return OmeTiffPlanes(path, &planes, &pages);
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
  if (!fs::is_directory(path, ec)) return OpenOmeTiffStack(path, stack, error);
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
