# Focal planes through the qrx tool (create, info, verify, export), checked with libjpeg through
# PIL and with tifffile; see tests/planes/.
qrx_add_pytest(qrx_planes_tools ${CMAKE_CURRENT_SOURCE_DIR}/planes/test_planes_tools.py)
