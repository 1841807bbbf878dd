# The viewer's files (web/: our page, script and style, and OpenSeadragon from web/node_modules,
# installed by scripts/deps.sh from web/package-lock.json) built into the qrx tool, so that
# `qrx export --format dzi` and `qrx serve` need nothing beside the program at run time.
set(QRX_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(QRX_OSD_DIR ${QRX_WEB_DIR}/node_modules/openseadragon/build/openseadragon)
set(QRX_WEB_ASSETS
    index.html=${QRX_WEB_DIR}/index.html
    viewer.js=${QRX_WEB_DIR}/viewer.js
    viewer.css=${QRX_WEB_DIR}/viewer.css
    serve/slides.html=${QRX_WEB_DIR}/serve/slides.html
    serve/slides.js=${QRX_WEB_DIR}/serve/slides.js
    serve/slides.css=${QRX_WEB_DIR}/serve/slides.css
    serve/panel.js=${QRX_WEB_DIR}/serve/panel.js
    serve/panel.css=${QRX_WEB_DIR}/serve/panel.css
    openseadragon/openseadragon.min.js=${QRX_OSD_DIR}/openseadragon.min.js)
file(GLOB QRX_OSD_IMAGES CONFIGURE_DEPENDS ${QRX_OSD_DIR}/images/*.png)
foreach(image ${QRX_OSD_IMAGES})
  get_filename_component(name ${image} NAME)
  list(APPEND QRX_WEB_ASSETS openseadragon/images/${name}=${image})
endforeach()
set(QRX_WEB_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/qrx_web_assets_data.cpp)
# The inputs named by their files, and the lock file, which changes whenever npm would install
# another OpenSeadragon.
set(QRX_WEB_ASSET_FILES "")
foreach(entry ${QRX_WEB_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  list(APPEND QRX_WEB_ASSET_FILES ${file})
endforeach()
# The list goes to the script in a file, one "PATH=FILE" per line.
string(REPLACE ";" "\n" QRX_WEB_MANIFEST_TEXT "${QRX_WEB_ASSETS}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qrx_web_assets.txt CONTENT "${QRX_WEB_MANIFEST_TEXT}\n")
add_custom_command(
  OUTPUT ${QRX_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${QRX_WEB_ASSETS_CPP}" "-DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/qrx_web_assets.txt"
          -P ${PROJECT_SOURCE_DIR}/cmake/qrx_web_embed.cmake
  DEPENDS ${QRX_WEB_ASSET_FILES} ${CMAKE_CURRENT_BINARY_DIR}/qrx_web_assets.txt ${QRX_WEB_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/qrx_web_embed.cmake
  COMMENT "Embedding the viewer's files (web/) into qrx"
  VERBATIM)
target_sources(qrx_tool_lib PRIVATE ${QRX_WEB_ASSETS_CPP})
