# tq7exec as a CGI of a real lighttpd on a free loopback port, with curl as the client.
if(NOT QC_FUZZ)
  qc_program(_tq7exec tq7exec)
  add_test(NAME tq7exec_web
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tq7exec_web_test.py ${_tq7exec})
  set_tests_properties(tq7exec_web PROPERTIES TIMEOUT 300)
endif()
