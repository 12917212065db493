# The properties of every test that starts a `server` on the shared status socket path, multicast
# group and port ranges: those tests take turns (resource lock "server_ipc"), and their turns are
# the longest chain of a test run. Their high cost makes ctest start them first (it orders by COST
# until a run in the build folder has recorded times), so the chain runs from the first minute
# while the other tests fill the other jobs.
set(QC_SERVER_IPC RESOURCE_LOCK server_ipc COST 1000)

# qc_test_glob(<pattern> <libs...> [PROPERTIES <test properties...>]): every file in the calling
# folder that matches the pattern becomes one GoogleTest binary linked with the given libraries,
# its tests given the properties (a RESOURCE_LOCK, say). The Windows build takes only the names
# the folder lists in QC_WIN_TESTS (tests that need no Linux-only facility) and runs them under
# wine.
function(qc_test_glob pattern)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "" "PROPERTIES")
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    if(WIN32 AND NOT _name IN_LIST QC_WIN_TESTS)
      continue()
    endif()
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${_arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${_name} PRIVATE QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QC_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(WIN32)
      gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine ${_arg_PROPERTIES})
    else()
      gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${_arg_PROPERTIES})
    endif()
  endforeach()
endfunction()

# qc_own_tmp(<target>...): the targets' tests, and their listing after each build, run through
# own_tmp (server/tests/own_tmp.cpp) with a /tmp of their own, so that every server they start has
# a status socket of its own, beside a camera started by run.sh and beside other test runs. CMake
# puts a target's CROSSCOMPILING_EMULATOR in front of its tests' command lines (CMake 3.25 has no
# other launcher property for tests). In the cross build own_tmp is the target's too: it runs under
# the emulator and starts the emulator, the host's own program, on the test.
function(qc_own_tmp)
  set(_launch ${PROJECT_BINARY_DIR}/own_tmp)
  if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    set(_launch ${CMAKE_CROSSCOMPILING_EMULATOR} ${_launch} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  foreach(_t ${ARGN})
    set_target_properties(${_t} PROPERTIES CROSSCOMPILING_EMULATOR "${_launch}")
    add_dependencies(${_t} own_tmp)
  endforeach()
endfunction()

# qc_test_dir(<libs...>): every test_*.cpp in the calling folder, linked with the libraries.
function(qc_test_dir)
  qc_test_glob("test_*.cpp" ${ARGN})
endfunction()

# Every *.cmake file in the calling folder, for tests that need more than a plain binary
# (process tests, peers, fuzzers, benchmarks).
macro(qc_test_extras)
  set(_extras "")
  if(NOT WIN32)   # process tests and peers run the Linux programs
    file(GLOB _extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  endif()
  foreach(_x ${_extras})
    include(${_x})
  endforeach()
endmacro()

# qc_fuzz_targets(SMOKE <test> LIB <library> SECONDS <n> TARGETS <name>=<seed folder>...): each
# <name>.cpp is a fuzzer of the library. With QC_FUZZ (clang) it is a libFuzzer binary (ASan +
# UBSan) with a <name>.seeds file naming its seed folder for scripts/fuzz.sh (the caller
# instruments the library). Otherwise it is built with the replay main, and the ctest <test>
# replays every target's seeds plus <n> seconds of bounded mutations.
function(qc_fuzz_targets)
  cmake_parse_arguments(F "" "SMOKE;LIB;SECONDS" "TARGETS" ${ARGN})
  set(_smoke "")
  set(_emu "")   # the shell starts the replays: through the emulator in the cross build
  if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    set(_emu "${CMAKE_CROSSCOMPILING_EMULATOR} ")
  endif()
  foreach(_pair ${F_TARGETS})
    string(REPLACE "=" ";" _parts ${_pair})
    list(GET _parts 0 _t)
    list(GET _parts 1 _seeds)
    if(QC_FUZZ)
      add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
      target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${_t} PRIVATE ${F_LIB})
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${_t}.seeds "${_seeds}\n")
    else()
      add_executable(${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp
                     ${PROJECT_SOURCE_DIR}/RTP_Library/tests/fuzz_replay_main.cpp)
      target_link_libraries(${_t}_replay PRIVATE ${F_LIB})
      string(APPEND _smoke "${_emu}$<TARGET_FILE:${_t}_replay> ${_seeds} ${F_SECONDS} && ")
    endif()
  endforeach()
  if(NOT QC_FUZZ)
    add_test(NAME ${F_SMOKE} COMMAND sh -c "${_smoke}true")
    set_tests_properties(${F_SMOKE} PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# qc_program(<var> <target>): the path by which a peer or a shell of the tests (not a test
# program: see server/tests/server_process.h) starts the program <target> in place. In the
# cross build for the camera that is a script in emulated/ of the build tree that runs the
# binary under the cross-compiling emulator (qemu-user needs no binfmt registration then).
function(qc_program var target)
  if(NOT CMAKE_CROSSCOMPILING OR WIN32)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(_path ${CMAKE_BINARY_DIR}/emulated/${target})
  get_property(_done GLOBAL PROPERTY qc_emulated_${target})
  if(NOT _done)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emu)
    file(GENERATE OUTPUT ${_path} CONTENT "#!/bin/sh\nexec ${_emu} -0 \"$0\" '$<TARGET_FILE:${target}>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY qc_emulated_${target} TRUE)
  endif()
  set(${var} ${_path} PARENT_SCOPE)
endfunction()

# qc_host_program(<var> <target> <path in the host build>): a program that plays the peer of a
# camera program. Natively that is the target of this build; in the cross build it is the
# host's own binary from the native build (QC_HOST_BUILD, built before), or empty when that
# build has none yet.
set(QC_HOST_BUILD ${PROJECT_SOURCE_DIR}/build/default CACHE PATH "Native build whose programs are the peers of the cross-built ones")
function(qc_host_program var target path)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  elseif(EXISTS ${QC_HOST_BUILD}/${path})
    set(${var} ${QC_HOST_BUILD}/${path} PARENT_SCOPE)
  else()
    message(STATUS "${QC_HOST_BUILD}/${path} not built: the tests that need it as a peer are left out")
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()
