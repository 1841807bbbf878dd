# The DeepZoom export: the C++ test of the mapping (linked with the tool's pieces), and the Python
# tests that run the built program against independent readers (openslide-python, Pillow's
# libjpeg-turbo, the library through the qrx package of python/) and a real headless Chromium.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_deepzoom_test)
  target_link_libraries(qrx_tool_deepzoom_test PRIVATE qrx_tool_lib)
  target_compile_definitions(qrx_tool_deepzoom_test
                             PRIVATE QRX_DEEPZOOM_CASES="${CMAKE_CURRENT_SOURCE_DIR}/dzi/deepzoom_geometry_cases.txt")
endif()

# The Python tests load the library into Debian's python (the qrx package, through ctypes), which
# a sanitizer build's library cannot join; the sanitizer builds run the C++ test above.
find_program(QRX_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QRX_BUILD_TOOLS AND QRX_SYSTEM_PYTHON AND NOT QRX_SANITIZE AND NOT QRX_TSAN)
  foreach(suite export_dzi dzi_viewer_chromium)
    add_test(NAME qrx_${suite}
             COMMAND ${QRX_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/dzi/test_${suite}.py)
    set_tests_properties(qrx_${suite} PROPERTIES
      ENVIRONMENT "QRX_TOOL=$<TARGET_FILE:qrx>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;QRX_SDK_LIBRARY=$<TARGET_SONAME_FILE:qrx_sdk>"
      TIMEOUT 300)
  endforeach()
endif()
