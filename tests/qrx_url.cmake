# Slides at http(s) URLs: every read over HTTP against the local read, request and byte counts,
# and the errors of servers without range support, missing or replaced objects, stalls and hostile
# answers (lighttpd, a counting proxy and scripted servers on loopback).
qrx_add_pytest(qrx_url ${CMAKE_CURRENT_SOURCE_DIR}/url/test_url.py)
