# qrx export, checked with independent readers (OpenSlide, tifffile, libvips) through Debian's
# python (the python3 on PATH may lack the modules); see tests/export/. The slides are written and
# read through the qrx package (python/qrx), which loads the library into python through ctypes, which
# a sanitizer build's library cannot be.
if(QRX_BUILD_TOOLS AND NOT QRX_TSAN AND NOT QRX_SANITIZE)
  find_program(QRX_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(QRX_DEBIAN_PYTHON)
    add_test(NAME qrx_export_tiff
             COMMAND ${QRX_DEBIAN_PYTHON} -m pytest -q -p no:cacheprovider
                     ${CMAKE_CURRENT_SOURCE_DIR}/export/test_export_tiff.py)
    set_tests_properties(qrx_export_tiff PROPERTIES
      TIMEOUT 600
      ENVIRONMENT "QRX_TOOL=$<TARGET_FILE:qrx>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;QRX_SDK_LIBRARY=$<TARGET_SONAME_FILE:qrx_sdk>;QRX_MAKE_PICTURE=${PROJECT_SOURCE_DIR}/scripts/make_picture.py")
  endif()
endif()

# What the export reads of stored streams (tools/qrx/jpeg_facts).
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_jpeg_facts_test)
  target_link_libraries(qrx_tool_jpeg_facts_test PRIVATE qrx_tool_lib)
endif()
