# GLSL compute shaders under src/qaro/vulkan/shaders are compiled to SPIR-V at
# build time and installed beside the module. Shared GLSL lives in
# shaders/include; the formula headers that compile as both C++
# and GLSL (src/qaro/core/shared) are included from there too.
find_program(GLSLANG_VALIDATOR NAMES glslangValidator glslang REQUIRED)
find_program(SPIRV_LINK NAMES spirv-link REQUIRED)
set(QARO_SHADER_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/vulkan/shaders)
file(GLOB QARO_SHADER_SOURCES CONFIGURE_DEPENDS ${QARO_SHADER_DIR}/*.comp)
# Every shader is rebuilt when one of the shared headers changes (glslang's
# dependency file adds whatever else a shader includes).
file(GLOB QARO_SHADER_INCLUDES CONFIGURE_DEPENDS ${QARO_SHADER_DIR}/*.glsl ${QARO_SHADER_DIR}/include/*.glsl
  ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/core/shared/*.h)
set(QARO_GLSL_FLAGS --target-env vulkan1.2 -V -I${QARO_SHADER_DIR}/include -I${CMAKE_CURRENT_SOURCE_DIR}/src/qaro
  -DQARO_GLSL=1)
set(QARO_SPIRV_FILES)
# The pinned Turbid kernels leave the list here and are built by QaroTurbidKernels.
include(QaroTurbidKernels)
foreach(src ${QARO_SHADER_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/shaders/${stem}.spv)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
    COMMAND ${GLSLANG_VALIDATOR} ${QARO_GLSL_FLAGS} --depfile ${out}.d ${src} -o ${out}
    DEPENDS ${src} ${QARO_SHADER_INCLUDES} DEPFILE ${out}.d VERBATIM)
  list(APPEND QARO_SPIRV_FILES ${out})
endforeach()

# The backward optical program: one file per band capacity N, each holding two
# entry points compiled from the same source ("backwardOptical" without and
# "backwardOpticalTurbid" with vegetation media), joined by spirv-link.
set(QARO_OPTICAL_SOURCE ${QARO_SHADER_DIR}/backward_optical.glsl)
foreach(variant "4;8;8" "8;8;8" "16;8;8" "32;8;8" "64;8;4" "128;4;4")
  list(GET variant 0 bands)
  list(GET variant 1 lx)
  list(GET variant 2 ly)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  set(plain ${dir}/parts/backward_optical_${bands}_plain.spv)
  set(turbid ${dir}/parts/backward_optical_${bands}_turbid.spv)
  set(out ${dir}/backward_optical_${bands}.spv)
  set(defs -DQARO_MAX_BANDS=${bands} -DQARO_LOCAL_X=${lx} -DQARO_LOCAL_Y=${ly})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/parts
    COMMAND ${GLSLANG_VALIDATOR} ${QARO_GLSL_FLAGS} -S comp ${defs} -DQARO_TURBID=0
            -e backwardOptical --source-entrypoint main ${QARO_OPTICAL_SOURCE} -o ${plain}
    COMMAND ${GLSLANG_VALIDATOR} ${QARO_GLSL_FLAGS} -S comp ${defs} -DQARO_TURBID=1
            -e backwardOpticalTurbid --source-entrypoint main ${QARO_OPTICAL_SOURCE} -o ${turbid}
    COMMAND ${SPIRV_LINK} --target-env vulkan1.2 ${plain} ${turbid} -o ${out}
    DEPENDS ${QARO_OPTICAL_SOURCE} ${QARO_SHADER_INCLUDES} VERBATIM)
  list(APPEND QARO_SPIRV_FILES ${out})
endforeach()
add_custom_target(qaro_shaders ALL DEPENDS ${QARO_SPIRV_FILES})
add_dependencies(qaro_shaders qaro_turbid_kernel_digests)

function(qaro_install_shaders destination component)
  install(FILES ${QARO_SPIRV_FILES} ${QARO_PINNED_SPIRV_FILES} DESTINATION ${destination} COMPONENT ${component})
endfunction()
