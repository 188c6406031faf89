# GLSL compute shaders under src/qaro/vulkan/shaders are compiled to SPIR-V at
# build time and installed beside the module. Shaders may include the formula
# headers of src/qaro/core that compile as both C++ and GLSL.
find_program(GLSLANG_VALIDATOR NAMES glslangValidator glslang REQUIRED)
# glslang's dependency file lists every included header (shared *.glsl and core
# formula headers), so a shader is rebuilt when one of them changes.
file(GLOB QARO_SHADER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/vulkan/shaders/*.comp)
set(QARO_SPIRV_FILES)
foreach(src ${QARO_SHADER_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/shaders/${stem}.spv)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
    COMMAND ${GLSLANG_VALIDATOR} --target-env vulkan1.2 -V
            -I${CMAKE_CURRENT_SOURCE_DIR}/src/qaro --depfile ${out}.d ${src} -o ${out}
    DEPENDS ${src} DEPFILE ${out}.d VERBATIM)
  list(APPEND QARO_SPIRV_FILES ${out})
endforeach()
add_custom_target(qaro_shaders ALL DEPENDS ${QARO_SPIRV_FILES})

function(qaro_install_shaders destination component)
  if(QARO_SPIRV_FILES)
    install(FILES ${QARO_SPIRV_FILES} DESTINATION ${destination} COMPONENT ${component})
  endif()
endfunction()
