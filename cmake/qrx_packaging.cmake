# Debian packages by CPack (scripts/package.sh runs `cpack -G DEB` in a tree configured for /usr),
# one per install component:
#   libqrx-sdk1     lib     the shared library
#   libqrx-sdk-dev  dev     the header, the CMake package and the pkg-config file
#   qrx             tool    the qrx program, its man pages and bash completion
#   python3-qrx     python  the qrx Python package, loading the library of libqrx-sdk1
# The run-time dependencies of the library and the program are found by dpkg-shlibdeps.

# Each package carries the licence as its copyright file; the program also carries the notices of
# what is built into it (OpenSeadragon).
set(QRX_PACKAGE_NAMES lib libqrx-sdk1 dev libqrx-sdk-dev python python3-qrx)
if(QRX_BUILD_TOOLS)
  list(APPEND QRX_PACKAGE_NAMES tool qrx)
  install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qrx COMPONENT tool)
endif()
set(QRX_PACKAGE_COMPONENTS "")
while(QRX_PACKAGE_NAMES)
  list(POP_FRONT QRX_PACKAGE_NAMES component package)
  list(APPEND QRX_PACKAGE_COMPONENTS ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
          COMPONENT ${component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qrx-sdk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libqrx_sdk")
set(CPACK_PACKAGE_CONTACT "libqrx_sdk maintainers <qrx-sdk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writer and reader of digital-pathology slide container files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${QRX_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_LICENSE Apache-2.0)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The library package says which version of it a program needs (shlibs), and runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqrx-sdk1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libqrx-sdk1 (= ${PROJECT_VERSION}), python3, python3-numpy, python3-pil")
set(CPACK_COMPONENT_LIB_DESCRIPTION "libqrx_sdk: the shared library\n Writes and reads the slide container files of a digital-pathology scanner: tiles,\n pyramid levels, regions, attached pictures, focal planes; local files and http(s) URLs.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "libqrx_sdk: development files\n The C header qrx_sdk.h, the CMake package (find_package(qrx_sdk)) and the pkg-config\n file (qrx_sdk) for programs using libqrx_sdk.")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "qrx: create, inspect, verify, export and serve slide container files\n Converts whole-slide images into the container format, exports TIFF, OME-TIFF, DeepZoom\n and DICOM, and serves slides to browsers (DeepZoom, IIIF) with a built-in viewer.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "libqrx_sdk: Python package qrx\n Slides of libqrx_sdk container files as numpy arrays, with OpenSlide's Python interface,\n a writer and Dask.")
include(CPack)
