# qrx serve: the server tests through a real HTTP client (Python's http.client), with the
# library's own stored tiles and pixel reads (the qrx package of python/) as the oracle, and the
# viewer in a real headless Chromium (selenium with Debian's chromium-driver).
qrx_add_pytest(qrx_serve ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_serve.py)
qrx_add_pytest(qrx_serve_chromium ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_serve_chromium.py)
# A z-stack served plane by plane: DeepZoom and IIIF addresses of each focal plane.
qrx_add_pytest(qrx_serve_planes ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_serve_planes.py)
# Hostile clients and a proxied deployment: many ranges, slow clients, connection caps, Host forms,
# --public-url and --trust-proxy, SIGTERM under slow clients (loopback only, bounded in time).
qrx_add_pytest(qrx_serve_hostile ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_hostile_http.py)

# The route table and the IIIF parameters without the network: also in the sanitizer build.
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_serve_test)
  target_link_libraries(qrx_tool_serve_test PRIVATE qrx_tool_lib)
endif()
# Requests and slides meant to make the server spend: sizes, memory, trickling remote slides,
# symlinks and files that are not slides, replaced slides (loopback only).
qrx_add_pytest(qrx_serve_hostile_slides ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_hostile_slides.py)
# The IIIF Image API 3.0 service: every parameter form of levels 1 and 2, error codes, info.json's
# claim, CORS and OPTIONS, against Pillow's decodes and the library's own pixels.
qrx_add_pytest(qrx_serve_iiif ${CMAKE_CURRENT_SOURCE_DIR}/serve/test_iiif_conformance.py)
