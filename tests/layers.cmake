# The layer check: every include of the library and the tools points down the layers of
# ARCHITECTURE.md (scripts/check_layers.py), and the check itself fails on each kind of wrong include.
if(QRX_SYSTEM_PYTHON AND NOT QRX_SANITIZE AND NOT QRX_TSAN)
  add_test(NAME layer_check COMMAND ${QRX_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider
                                    ${CMAKE_CURRENT_SOURCE_DIR}/layers/test_check_layers.py)
endif()
