# qrx serve: the server tests through a real HTTP client (Python's http.client), with the library's
# own stored tiles and pixel reads (the qrx package of python/) as the oracle, and the viewer in a real headless
# Chromium (selenium with Debian's chromium-driver). Like the DeepZoom export's Python tests they
# load the library into Debian's python, which a sanitizer build's library cannot join.
find_program(QRX_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QRX_BUILD_TOOLS AND QRX_SYSTEM_PYTHON AND NOT QRX_SANITIZE AND NOT QRX_TSAN)
  foreach(suite serve serve_chromium)
    add_test(NAME qrx_${suite}
             COMMAND ${QRX_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_${suite}.py)
    set_tests_properties(qrx_${suite} PROPERTIES
      ENVIRONMENT "QRX_TOOL=$<TARGET_FILE:qrx>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;QRX_SDK_LIBRARY=$<TARGET_SONAME_FILE:qrx_sdk>"
      TIMEOUT 300)
  endforeach()
endif()

# The route table and the IIIF parameters without the network: also in the sanitizer build.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_serve_test)
  target_link_libraries(qrx_tool_serve_test PRIVATE qrx_tool_lib)
endif()
