# Parts beside the library (the qrx tool, the tests, the benchmarks) are built when their
# dependencies are present. Without them the part is left out with one line saying why, so that a
# machine with only the library's own build dependencies builds and installs the library; with
# QRX_REQUIRE_ALL=ON (the CI, scripts/test.sh and scripts/demo.sh) a missing dependency stops the
# configure instead, so that nothing is left out unnoticed.
macro(qrx_left_out flag what why)
  if(QRX_REQUIRE_ALL)
    message(FATAL_ERROR "${what} cannot be built: ${why}. QRX_REQUIRE_ALL is ON; run scripts/deps.sh, "
                        "or configure with -D${flag}=OFF")
  endif()
  message(STATUS "${what} left out: ${why}")
  set(${flag} OFF)
endmacro()
