# The example acquisition program run by scripts/demo.sh. It encodes its tiles with the library's
# own JPEG encoder (QrxEncodeJpeg) and writes through the public interface, so it links the shared
# library as a scanner's program would.
add_executable(qrx_demo ${CMAKE_CURRENT_SOURCE_DIR}/demo.cpp)
target_link_libraries(qrx_demo PRIVATE qrx_sdk)
