# The one glslang command line of the pinned Turbid kernels, shared by the build
# and by `make repin-turbid`: a fixed target environment, no debug information
# (glslang then writes no source paths or names of files), the backend's two
# include roots. The module accepts a pinned kernel only when the SHA-256 of
# its output equals the digest compiled in, so this line must not vary.
function(qaro_turbid_kernel_command out_var glslang shader_dir source output)
  set(${out_var} ${glslang} --target-env vulkan1.2 -V -I${shader_dir}/include -I${shader_dir}/../..
      -DQARO_GLSL=1 ${source} -o ${output} PARENT_SCOPE)
endfunction()

# The artifact names of the manifest (lines "<64 hex>  <name>.spv", as sha256sum
# writes them) into `names_var`, their digests into `digests_var`.
function(qaro_read_turbid_manifest manifest names_var digests_var)
  file(STRINGS ${manifest} lines)
  set(names)
  set(digests)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9a-f]+)  ([a-z0-9_]+)\\.spv$")
      message(FATAL_ERROR "Turbid kernel manifest ${manifest}: malformed line '${line}'")
    endif()
    list(APPEND digests ${CMAKE_MATCH_1})
    list(APPEND names ${CMAKE_MATCH_2})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${digests_var} ${digests} PARENT_SCOPE)
endfunction()
