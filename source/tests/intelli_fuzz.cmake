# Fuzzers of the metadata parsers (FD, OD with merge and mask walk, TA, e-zoom words) over the
# zusource_core that decoder_fuzz.cmake instruments; the ctest fuzz_smoke_intelli replays the
# committed seeds plus a few seconds of bounded mutations.
set(_intelli_fuzz "")
foreach(_t fuzz_intelli_fd fuzz_intelli_od fuzz_intelli_ta fuzz_intelli_ezoom)
  list(APPEND _intelli_fuzz ${_t}=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/${_t})
endforeach()
qc_fuzz_targets(SMOKE fuzz_smoke_intelli LIB zusource_core SECONDS 2 TARGETS ${_intelli_fuzz})
