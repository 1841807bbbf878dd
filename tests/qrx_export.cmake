# qrx export, checked with independent readers (OpenSlide, tifffile, libvips); see tests/export/.
qrx_add_pytest(qrx_export_tiff ${CMAKE_CURRENT_SOURCE_DIR}/export/test_export_tiff.py)
qrx_add_pytest(qrx_export_convert ${CMAKE_CURRENT_SOURCE_DIR}/export/test_convert.py)
# The --json summaries of qrx create and qrx export against their text summaries and the outputs.
qrx_add_pytest(qrx_json_summaries ${CMAKE_CURRENT_SOURCE_DIR}/export/test_json_summaries.py)
