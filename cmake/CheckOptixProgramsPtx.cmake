# Checks a built OptiX program PTX file: every entry the pipelines name is a
# visible entry of it. Run with -DPTX=<file> -DENTRIES=<entry;entry...>.
file(READ ${PTX} text)
foreach(entry ${ENTRIES})
  string(FIND "${text}" ".visible .entry ${entry}(" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PTX}: no visible entry ${entry}")
  endif()
endforeach()
