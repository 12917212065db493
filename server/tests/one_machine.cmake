# Two things on one machine: ./run.sh refuses to restage under its running camera, and tests that
# start servers pass beside that camera (each runs through own_tmp, see qc_own_tmp) and leave it
# its status socket. run.sh stages the native build, so these run there only.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME run_sh_refuses_while_its_camera_runs
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_sh_twice.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(run_sh_refuses_while_its_camera_runs PROPERTIES TIMEOUT 300)
add_test(NAME server_tests_beside_a_running_camera
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/beside_camera.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
                 "^(FiveTracks\\.AllTracksPresentAndPlaying|ServerTest\\.StartLinesListenersAndStatusReport|ServerTest\\.RunsAndStopsWithoutStatusSocket)$")
set_tests_properties(server_tests_beside_a_running_camera PROPERTIES TIMEOUT 300)
