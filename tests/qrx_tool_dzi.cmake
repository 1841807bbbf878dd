# The DeepZoom export: the C++ test of the mapping (linked with the tool's pieces), and the Python
# tests that run the built program against independent readers (openslide-python, Pillow's
# libjpeg-turbo, the library through the qrx package of python/) and a real headless Chromium.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_deepzoom_test)
  target_link_libraries(qrx_tool_deepzoom_test PRIVATE qrx_tool_lib)
  target_compile_definitions(qrx_tool_deepzoom_test
                             PRIVATE QRX_DEEPZOOM_CASES="${CMAKE_CURRENT_SOURCE_DIR}/dzi/deepzoom_geometry_cases.txt")
endif()

# The export against openslide-python, Pillow's libjpeg-turbo and a real headless Chromium.
qrx_add_pytest(qrx_export_dzi ${CMAKE_CURRENT_SOURCE_DIR}/dzi/test_export_dzi.py)
qrx_add_pytest(qrx_dzi_viewer_chromium ${CMAKE_CURRENT_SOURCE_DIR}/dzi/test_dzi_viewer_chromium.py)
