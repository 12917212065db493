# The hostile-server run: hostile_rtsp.py plays a scripted RTSP server that changes one thing per
# case against the address-sanitizer builds of `client` and `zuview`. In the asan build it runs
# the build's own programs; in another native build a fixture first builds just those two
# targets in build/asan (the asan preset's folder). The cross build for the camera leaves it to the
# native one: the programs under test would be the same native asan builds.
if(QC_FUZZ OR QC_SANITIZE STREQUAL "thread" OR CMAKE_CROSSCOMPILING)
  return()
endif()
if(QC_SANITIZE STREQUAL "address")
  set(_hostile_client $<TARGET_FILE:client>)
  set(_hostile_zuview $<TARGET_FILE:zuview>)
  set(_hostile_fixture "")
else()
  set(_hostile_client ${PROJECT_SOURCE_DIR}/build/asan/client/client)
  set(_hostile_zuview ${PROJECT_SOURCE_DIR}/build/asan/source/zuview)
  set(_hostile_fixture hostile_asan)
  add_test(NAME hostile_asan_build
           COMMAND sh -c "cmake --preset asan >/dev/null && cmake --build --preset asan -j 6 --target client zuview"
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(hostile_asan_build PROPERTIES FIXTURES_SETUP hostile_asan TIMEOUT 1200 PROCESSORS 4)
endif()
# Four cases at a time each (mostly waiting: two processors' worth); HOSTILE_CASES (default 150
# per program) and HOSTILE_SEED in the environment choose a longer or another run.
foreach(_p client zuview)
  add_test(NAME hostile_${_p}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/hostile_rtsp.py --program ${_p}
                   --bin ${_hostile_${_p}} --source-dir ${PROJECT_SOURCE_DIR})
  set_tests_properties(hostile_${_p} PROPERTIES TIMEOUT 1800 PROCESSORS 2 FIXTURES_REQUIRED "${_hostile_fixture}")
endforeach()
