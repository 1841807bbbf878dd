# The qrx command-line tool. Its pieces live in a static library so that the tool's tests can
# check the input loaders and the region finder directly. Every tool file uses the public header
# only, except `qrx verify`, which recomputes blocks with the library's simplification through the
# one internal header kernelsdk/qrx_internal.h (cmd_verify.cpp, block_recompute.*). The
# shared library exports only the C interface, so the tool links the library statically
# (qrx_core) for that door: one copy of the library in the program. Linking the shared library
# beside it would give two copies of its state (the log, the codec's per-thread pools, libcurl's
# set-up) with the static one interposing every exported name, so it would not even be used.
# Its dependencies are found by cmake/qrx_tool_deps.cmake (the tool is left out without them).
file(GLOB QRX_TOOL_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/qrx/*.cpp)
add_library(qrx_tool_lib STATIC ${QRX_TOOL_LIB_SOURCES})
target_include_directories(qrx_tool_lib PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(qrx_tool_lib PUBLIC qrx_core PNG::PNG TIFF::TIFF JPEG::JPEG PkgConfig::QRX_OPENSLIDE
                      PkgConfig::QRX_MICROHTTPD Threads::Threads DCMTK::dcmdata DCMTK::ofstd PkgConfig::QRX_LCMS2
                      OpenSSL::Crypto)

add_executable(qrx ${CMAKE_CURRENT_LIST_DIR}/qrx.cpp)
target_link_libraries(qrx PRIVATE qrx_tool_lib)
install(TARGETS qrx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# The viewer page and its scripts, built into the tool (tools/qrx/web_assets.h).
include(${PROJECT_SOURCE_DIR}/cmake/qrx_web_assets.cmake)

# Man pages (qrx.1, qrx-COMMAND.1) and bash completion, made from the program's own help text by
# scripts/qrx_manpages.py after each build of qrx, so that they cannot drift from --help.
find_program(QRX_DOC_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QRX_DOC_PYTHON python3)
if(QRX_DOC_PYTHON)
  set(QRX_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
  add_custom_command(
    OUTPUT ${QRX_MAN_DIR}/qrx.1 ${QRX_MAN_DIR}/qrx.bash
    COMMAND ${QRX_DOC_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/qrx_manpages.py $<TARGET_FILE:qrx> ${QRX_MAN_DIR}
    DEPENDS qrx ${PROJECT_SOURCE_DIR}/scripts/qrx_manpages.py
    COMMENT "Man pages and bash completion of qrx from its help text"
    VERBATIM)
  add_custom_target(qrx_manpages ALL DEPENDS ${QRX_MAN_DIR}/qrx.1 ${QRX_MAN_DIR}/qrx.bash)
  install(DIRECTORY ${QRX_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool FILES_MATCHING PATTERN "*.1")
  install(FILES ${QRX_MAN_DIR}/qrx.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qrx
          COMPONENT tool)
else()
  message(STATUS "qrx man pages and bash completion left out: python3 is not installed")
endif()
