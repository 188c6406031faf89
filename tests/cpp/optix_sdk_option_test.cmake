# A configure whose OptiX_INSTALL_DIR names a missing folder, or a folder
# without include/optix.h, must stop with a message naming the folder and what
# is wrong. Run with -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder>
# -DGENERATOR=<CMake generator>.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/not_an_sdk)
set(failures)
foreach(case "missing;${WORK_DIR}/no_such_sdk;which is not a folder"
             "empty;${WORK_DIR}/not_an_sdk;which holds no include/optix.h")
  list(GET case 0 name)
  list(GET case 1 folder)
  list(GET case 2 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build_${name} -G ${GENERATOR}
            -DOptiX_INSTALL_DIR=${folder}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")  # CMake wraps long messages
  string(FIND "${said}" "OptiX_INSTALL_DIR is '${folder}', ${expected}." at)
  if(result EQUAL 0)
    list(APPEND failures "${name}: the configure succeeded")
  elseif(at EQUAL -1)
    list(APPEND failures "${name}: the configure said: ${said}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
