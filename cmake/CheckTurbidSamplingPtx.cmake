# Checks a built Turbid sampling PTX file: the visible entry
# turbidSamplingCandidates with exactly 17 parameters, 64-bit where the kernel
# takes a device pointer and 32-bit elsewhere. Run with -DPTX=<file>.
file(READ ${PTX} text)
string(REGEX MATCH "\\.visible \\.entry turbidSamplingCandidates\\(([^)]*)\\)" entry "${text}")
if(NOT entry)
  message(FATAL_ERROR "${PTX}: no visible entry turbidSamplingCandidates")
endif()
string(REGEX MATCHALL "\\.param \\.[a-z]+([0-9]+) turbidSamplingCandidates_param_[0-9]+" params "${CMAKE_MATCH_1}")
list(LENGTH params count)
if(NOT count EQUAL 17)
  message(FATAL_ERROR "${PTX}: turbidSamplingCandidates has ${count} parameters, not 17")
endif()
set(expected 64 32 32 32 32 32 32 32 32 32 32 32 32 64 64 64 64)
set(index 0)
foreach(param ${params})
  string(REGEX MATCH "\\.param \\.[a-z]+([0-9]+)" _ "${param}")
  list(GET expected ${index} width)
  if(NOT CMAKE_MATCH_1 EQUAL width)
    message(FATAL_ERROR
      "${PTX}: parameter ${index} of turbidSamplingCandidates is ${CMAKE_MATCH_1}-bit, not ${width}-bit")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
