# qrx's man pages and bash completion (scripts/qrx_manpages.py) against groff, the program's help
# and the options the program accepts.
qrx_add_pytest(qrx_man_completion ${CMAKE_CURRENT_SOURCE_DIR}/man/test_man_completion.py)
