# The example acquisition program run by scripts/demo.sh. It encodes its tiles with the library's
# own JPEG encoder, an internal entry point, so it links the static archive.
add_executable(qrx_demo ${CMAKE_CURRENT_SOURCE_DIR}/demo.cpp)
target_link_libraries(qrx_demo PRIVATE qrx_core)
