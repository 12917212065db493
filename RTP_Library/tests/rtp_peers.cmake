# Process-level tests of the RTP core against real peers (ffmpeg, GStreamer, tshark) and
# between two network namespaces. The helper program sends or receives through the library.
add_executable(rtp_peer_tool ${CMAKE_CURRENT_SOURCE_DIR}/rtp_peer_tool.cpp)
target_link_libraries(rtp_peer_tool PRIVATE rtp_core)
foreach(_p ffmpeg_pcmu ffmpeg_aac gst_pcmu gst_aac gst_rtcp_stats tshark mcast_netns)
  add_test(NAME rtp_peer_${_p}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rtp_peer_test.sh ${_p} $<TARGET_FILE:rtp_peer_tool>)
  set_tests_properties(rtp_peer_${_p} PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
endforeach()
