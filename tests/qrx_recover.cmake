# qrx create killed with SIGKILL, then qrx recover and qrx verify; see tests/recover/.
qrx_add_pytest(qrx_recover_kill ${CMAKE_CURRENT_SOURCE_DIR}/recover/test_kill_create.py)
