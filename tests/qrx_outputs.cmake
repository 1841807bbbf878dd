# Outputs that never destroy: signals, a full disk and same-file outputs for every writing
# command and the Python Writer; a source shrinking under an export. See tests/outputs/.
qrx_add_pytest(qrx_outputs ${CMAKE_CURRENT_SOURCE_DIR}/outputs/test_outputs.py)
