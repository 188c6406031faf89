# GLSL compute shaders under src/qaro/vulkan/shaders are compiled to SPIR-V at
# build time and installed beside the module.
find_program(GLSLANG_VALIDATOR NAMES glslangValidator glslang REQUIRED)
# Shared GLSL headers (*.glsl) are included by the shaders, so every shader is
# rebuilt when one of them changes.
file(GLOB QARO_SHADER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/vulkan/shaders/*.comp)
file(GLOB QARO_SHADER_HEADERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/vulkan/shaders/*.glsl)
set(QARO_SPIRV_FILES)
foreach(src ${QARO_SHADER_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/shaders/${stem}.spv)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
    COMMAND ${GLSLANG_VALIDATOR} --target-env vulkan1.2 -V ${src} -o ${out}
    DEPENDS ${src} ${QARO_SHADER_HEADERS} VERBATIM)
  list(APPEND QARO_SPIRV_FILES ${out})
endforeach()
add_custom_target(qaro_shaders ALL DEPENDS ${QARO_SPIRV_FILES})

function(qaro_install_shaders destination component)
  if(QARO_SPIRV_FILES)
    install(FILES ${QARO_SPIRV_FILES} DESTINATION ${destination} COMPONENT ${component})
  endif()
endfunction()
