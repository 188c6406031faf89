# Pinned Turbid kernels: the artifacts listed in shaders/turbid_kernels.sha256
# (one line each; adding a kernel is adding its line). Each is compiled with the
# one fixed glslang command line, its SHA-256 taken by CMake and compared with
# the manifest (a mismatch stops the build naming the artifact; `make
# repin-turbid` is the deliberate re-pin), and the digests become the generated
# header turbid_kernel_digests.hpp, one constant per artifact, which the
# loading functions compile in. The same files are installed beside the trace
# shader. Included by QaroShaders after its source glob.
include(QaroTurbidKernelCommand)
set(QARO_TURBID_MANIFEST ${QARO_SHADER_DIR}/turbid_kernels.sha256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QARO_TURBID_MANIFEST})
qaro_read_turbid_manifest(${QARO_TURBID_MANIFEST} QARO_PINNED_TURBID_KERNELS _qaro_pinned_digests)

set(QARO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(QARO_TURBID_DIGEST_HEADER ${QARO_GENERATED_DIR}/turbid_kernel_digests.hpp)
set(QARO_PINNED_SPIRV_FILES)
foreach(name IN LISTS QARO_PINNED_TURBID_KERNELS)
  set(src ${QARO_SHADER_DIR}/${name}.comp)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.spv)
  list(REMOVE_ITEM QARO_SHADER_SOURCES ${src})
  qaro_turbid_kernel_command(command ${GLSLANG_VALIDATOR} ${QARO_SHADER_DIR} ${src} ${out})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
    COMMAND ${command}
    DEPENDS ${src} ${QARO_SHADER_INCLUDES} VERBATIM)
  list(APPEND QARO_PINNED_SPIRV_FILES ${out})
endforeach()

add_custom_command(OUTPUT ${QARO_TURBID_DIGEST_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QARO_GENERATED_DIR}
  COMMAND ${CMAKE_COMMAND} -DMODE=check -DSHADER_DIR=${QARO_SHADER_DIR} -DSPV_DIR=${CMAKE_CURRENT_BINARY_DIR}/shaders
          -DHEADER=${QARO_TURBID_DIGEST_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/TurbidKernelPins.cmake
  DEPENDS ${QARO_PINNED_SPIRV_FILES} ${QARO_TURBID_MANIFEST} ${CMAKE_CURRENT_LIST_DIR}/TurbidKernelPins.cmake
          ${CMAKE_CURRENT_LIST_DIR}/QaroTurbidKernelCommand.cmake
  VERBATIM)
add_custom_target(qaro_turbid_kernel_digests DEPENDS ${QARO_TURBID_DIGEST_HEADER})
