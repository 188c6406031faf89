# OptiX_INSTALL_DIR names an installed OptiX SDK (the folder holding
# include/optix.h); the OptiX device programs are built against its headers.
# Empty (the default, unless the environment sets it): the build makes no
# device programs. Runs before project(), so a wrong folder stops the configure
# at once with a message that says what to fix.
set(OptiX_INSTALL_DIR "$ENV{OptiX_INSTALL_DIR}" CACHE PATH
    "Installed OptiX SDK (the folder holding include/optix.h) to build the OptiX device programs against; empty: none")
if(OptiX_INSTALL_DIR)
  if(NOT IS_DIRECTORY "${OptiX_INSTALL_DIR}")
    message(FATAL_ERROR "OptiX_INSTALL_DIR is '${OptiX_INSTALL_DIR}', which is not a folder. Set it to an "
                        "installed OptiX SDK (the folder holding include/optix.h), or leave it empty to build "
                        "without the OptiX device programs.")
  endif()
  if(NOT EXISTS "${OptiX_INSTALL_DIR}/include/optix.h")
    message(FATAL_ERROR "OptiX_INSTALL_DIR is '${OptiX_INSTALL_DIR}', which holds no include/optix.h. Set it to "
                        "an installed OptiX SDK (the folder holding include/optix.h), or leave it empty to build "
                        "without the OptiX device programs.")
  endif()
  set(QARO_OPTIX_PROGRAMS ON)
else()
  set(QARO_OPTIX_PROGRAMS OFF)
endif()
