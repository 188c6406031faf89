# The OptiX device programs of src/qaro/optix/programs: one PTX file per
# module the Simulator reads from its PTX folder at run time, with the entries
# its pipelines name. nvcc builds them for compute_75 without FMA contraction,
# as the CUDA kernels; each file is checked for its entries after the build.
set(QARO_OPTIX_PROGRAM_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/optix/programs)
set(QARO_OPTIX_PROGRAM_MODULES raygen_backward raygen_forward raygen_flux raygen_lidar closesthit miss
  raygen_eb_rrt raygen_passive raygen_active closesthit_mw miss_mw)
set(QARO_OPTIX_ENTRIES_raygen_backward __raygen__backward __raygen__backward_turbid)
set(QARO_OPTIX_ENTRIES_raygen_forward __raygen__forward __raygen__forward_turbid)
set(QARO_OPTIX_ENTRIES_raygen_flux __raygen__flux)
set(QARO_OPTIX_ENTRIES_raygen_lidar __raygen__lidar)
set(QARO_OPTIX_ENTRIES_closesthit __closesthit__radiance __closesthit__shadow)
set(QARO_OPTIX_ENTRIES_miss __miss__radiance __miss__shadow)
set(QARO_OPTIX_ENTRIES_raygen_eb_rrt __raygen__eb_rrt __raygen__eb_rrt_multiband __raygen__turbid_leaf_rrt
  __miss__eb_rrt __closesthit__eb_rrt)
set(QARO_OPTIX_ENTRIES_raygen_passive __raygen__passive_mw)
set(QARO_OPTIX_ENTRIES_raygen_active __raygen__active_mw)
set(QARO_OPTIX_ENTRIES_closesthit_mw __closesthit__mw_radiance)
set(QARO_OPTIX_ENTRIES_miss_mw __miss__mw_radiance)

# qaro_optix_program_ptx(<module> <output folder> <variable> [nvcc flags...]):
# the command that builds <module>.ptx into the folder; its path goes to <variable>.
function(qaro_optix_program_ptx module folder variable)
  set(source ${QARO_OPTIX_PROGRAM_DIR}/${module}.cu)
  set(ptx ${folder}/${module}.ptx)
  add_custom_command(OUTPUT ${ptx}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_CUDA_COMPILER} -std=c++17 -arch=compute_75 --fmad=false ${ARGN}
            -I${CMAKE_SOURCE_DIR}/src/qaro -MD -MF ${ptx}.d -MT ${ptx} -ptx ${source} -o ${ptx}
    COMMAND ${CMAKE_COMMAND} -DPTX=${ptx} "-DENTRIES=${QARO_OPTIX_ENTRIES_${module}}"
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckOptixProgramsPtx.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/CheckOptixProgramsPtx.cmake
    DEPFILE ${ptx}.d
    VERBATIM)
  set(${variable} ${ptx} PARENT_SCOPE)
endfunction()

# With an OptiX SDK: the loadable PTX files, installed beside the module with
# the other PTX file.
if(QARO_OPTIX_PROGRAMS)
  set(QARO_OPTIX_PROGRAM_PTX_FILES)
  foreach(module ${QARO_OPTIX_PROGRAM_MODULES})
    qaro_optix_program_ptx(${module} ${CMAKE_CURRENT_BINARY_DIR}/ptx ptx -I${QARO_OPTIX_SDK_DIR}/include)
    list(APPEND QARO_OPTIX_PROGRAM_PTX_FILES ${ptx})
  endforeach()
  add_custom_target(qaro_optix_programs ALL DEPENDS ${QARO_OPTIX_PROGRAM_PTX_FILES})
  install(FILES ${QARO_OPTIX_PROGRAM_PTX_FILES} DESTINATION qaro3d/ptx COMPONENT python)
  message(STATUS "qaro: OptiX device programs built against ${QARO_OPTIX_SDK_DIR}")
else()
  message(STATUS "qaro: no OptiX SDK (OptiX_INSTALL_DIR): building without the OptiX device programs")
endif()
