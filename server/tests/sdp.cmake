# Request URLs and encoder id tables, the SDP builder (with golden texts and the ffprobe and
# GStreamer parses of them) and the metadata payloads.
qc_test_glob("test_server_url*.cpp" jtserver)
qc_test_glob("test_server_sdp*.cpp" jtserver)
qc_test_glob("test_server_meta*.cpp" jtserver)
# The codec-interface tests reuse the codec interface's own test fixtures.
foreach(_t test_server_sdp_codecif test_server_sdp_vuza)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/codecif/tests)
  endif()
endforeach()
