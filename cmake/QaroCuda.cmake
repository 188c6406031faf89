# CUDA kernels ride inside the module as sm_75 machine code plus compute_75 PTX,
# so newer GPUs JIT them. The runtime is linked statically; it opens the driver
# at run time, so import works on machines without an NVIDIA driver.
if(NOT DEFINED CMAKE_CUDA_COMPILER AND EXISTS /usr/local/cuda/bin/nvcc)
  set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
endif()
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_ARCHITECTURES 75-real 75-virtual)
set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
file(GLOB_RECURSE QARO_CUDA_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/optix/cuda/*.cu)
add_library(qaro_cuda STATIC ${QARO_CUDA_SOURCES})
target_include_directories(qaro_cuda PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro)
target_compile_options(qaro_cuda PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>)
set_target_properties(qaro_cuda PROPERTIES CUDA_SEPARABLE_COMPILATION OFF CUDA_RUNTIME_LIBRARY Static)
target_link_libraries(qaro_cuda PUBLIC CUDA::cudart_static)

# The Turbid sampling kernel is not part of the module: it is built to a PTX file
# (compute_75, no FMA contraction, from the candidate header the CPU sampler
# uses) that the OptiX sampler loads at run time, and installed beside the
# module. The build fails when the file lacks the kernel's entry or its 17
# parameters of the expected widths.
set(QARO_TURBID_SAMPLING_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/optix/ptx/turbid_sampling.cu)
set(QARO_TURBID_SAMPLING_PTX ${CMAKE_CURRENT_BINARY_DIR}/ptx/turbid_sampling.ptx)
add_custom_command(OUTPUT ${QARO_TURBID_SAMPLING_PTX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/ptx
  COMMAND ${CMAKE_CUDA_COMPILER} -std=c++17 -arch=compute_75 --fmad=false
          -I${CMAKE_CURRENT_SOURCE_DIR}/src/qaro -ptx ${QARO_TURBID_SAMPLING_SOURCE} -o ${QARO_TURBID_SAMPLING_PTX}
  COMMAND ${CMAKE_COMMAND} -DPTX=${QARO_TURBID_SAMPLING_PTX}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckTurbidSamplingPtx.cmake
  DEPENDS ${QARO_TURBID_SAMPLING_SOURCE} ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/core/turbid_candidates.hpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/qaro/core/vec.hpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckTurbidSamplingPtx.cmake
  VERBATIM)
add_custom_target(qaro_turbid_sampling_ptx ALL DEPENDS ${QARO_TURBID_SAMPLING_PTX})
install(FILES ${QARO_TURBID_SAMPLING_PTX} DESTINATION qaro3d/ptx COMPONENT python)
