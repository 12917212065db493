# Process-level tests of the RTP core against real peers (ffmpeg, GStreamer, tshark) and
# between two network namespaces. The helper program sends or receives through the library.
add_executable(rtp_peer_tool ${CMAKE_CURRENT_SOURCE_DIR}/rtp_peer_tool.cpp)
target_link_libraries(rtp_peer_tool PRIVATE rtp_core)
qc_program(_tool rtp_peer_tool)
foreach(_p ffmpeg_pcmu ffmpeg_aac gst_pcmu gst_aac gst_rtcp_stats tshark mcast_netns)
  add_test(NAME rtp_peer_${_p}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rtp_peer_test.sh ${_p} ${_tool})
  set_tests_properties(rtp_peer_${_p} PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
endforeach()
# qemu-user cannot choose a socket's multicast interface (no IP_MULTICAST_IF): see multicast_if.h.
if(CMAKE_CROSSCOMPILING)
  set_tests_properties(rtp_peer_mcast_netns PROPERTIES DISABLED TRUE)
endif()
