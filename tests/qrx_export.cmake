# qrx export, checked with independent readers (OpenSlide, tifffile, libvips); see tests/export/.
qrx_add_pytest(qrx_export_tiff ${CMAKE_CURRENT_SOURCE_DIR}/export/test_export_tiff.py)

# What the export reads of stored streams (tools/qrx/jpeg_facts).
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_jpeg_facts_test)
  target_link_libraries(qrx_tool_jpeg_facts_test PRIVATE qrx_tool_lib)
endif()
