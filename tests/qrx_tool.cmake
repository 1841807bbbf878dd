# The qrx tool's test: links the tool's pieces for the loader and region tests, and runs the
# built program (its path is compiled in) for the end-to-end tests.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_test)
  find_package(PNG REQUIRED)
  find_package(TIFF REQUIRED)
  target_link_libraries(qrx_tool_test PRIVATE qrx_tool_lib PNG::PNG TIFF::TIFF)
  target_compile_definitions(qrx_tool_test PRIVATE QRX_TOOL_PATH="$<TARGET_FILE:qrx>"
                                                   QRX_SLIDES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/slides")
  add_dependencies(qrx_tool_test qrx)
  set_tests_properties(qrx_tool_test PROPERTIES TIMEOUT 900)
endif()
# The tool's reading of its inputs' properties, without running the program.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_source_properties_test)
  target_link_libraries(qrx_tool_source_properties_test PRIVATE qrx_tool_lib)
endif()
