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
