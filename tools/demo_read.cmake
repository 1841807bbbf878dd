# The example viewing program run by scripts/demo.sh after the acquisition example: it links the
# shared library and uses only the public interface, as a viewer would.
add_executable(qrx_demo_read ${CMAKE_CURRENT_SOURCE_DIR}/demo_read.cpp)
target_link_libraries(qrx_demo_read PRIVATE qrx_sdk)
