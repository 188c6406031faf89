# OptiX_INSTALL_DIR names an installed OptiX SDK (the folder holding
# include/optix.h); the OptiX device programs are built against its headers.
# The CMake variable wins; when it is empty the environment variable of that
# name counts; neither: the build makes no device programs. Runs before
# project(), so a wrong folder stops the configure at once with a message that
# says what to fix. Sets QARO_OPTIX_PROGRAMS and QARO_OPTIX_SDK_DIR.
set(OptiX_INSTALL_DIR "" CACHE PATH
    "Installed OptiX SDK (the folder holding include/optix.h) to build the OptiX device programs against")
set(QARO_OPTIX_SDK_DIR "${OptiX_INSTALL_DIR}")
if(NOT QARO_OPTIX_SDK_DIR AND DEFINED ENV{OptiX_INSTALL_DIR})
  set(QARO_OPTIX_SDK_DIR "$ENV{OptiX_INSTALL_DIR}")
endif()
set(QARO_OPTIX_PROGRAMS OFF)
if(QARO_OPTIX_SDK_DIR)
  if(NOT IS_DIRECTORY "${QARO_OPTIX_SDK_DIR}")
    message(FATAL_ERROR "OptiX_INSTALL_DIR is '${QARO_OPTIX_SDK_DIR}', which is not a folder. Set it to an "
                        "installed OptiX SDK (the folder holding include/optix.h), or leave it empty to build "
                        "without the OptiX device programs.")
  endif()
  if(NOT EXISTS "${QARO_OPTIX_SDK_DIR}/include/optix.h")
    message(FATAL_ERROR "OptiX_INSTALL_DIR is '${QARO_OPTIX_SDK_DIR}', which holds no include/optix.h. Set it "
                        "to an installed OptiX SDK (the folder holding include/optix.h), or leave it empty to "
                        "build without the OptiX device programs.")
  endif()
  set(QARO_OPTIX_PROGRAMS ON)
endif()
