# Request URLs and encoder id tables, the SDP builder (with golden texts and the ffprobe and
# GStreamer parses of them) and the metadata payloads.
qc_test_glob("test_server_url*.cpp" jtserver)
qc_test_glob("test_server_sdp*.cpp" jtserver)
qc_test_glob("test_server_meta*.cpp" jtserver)
if(TARGET test_server_sdp_codecif)
  target_include_directories(test_server_sdp_codecif PRIVATE ${PROJECT_SOURCE_DIR}/codecif/tests)
endif()
