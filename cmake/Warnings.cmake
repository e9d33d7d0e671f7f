# Our own targets build warning-free; third-party headers come in as system includes.
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # In a unity batch every source is included by another file, so GCC takes a source's own
  # anonymous-namespace types for a header's and warns where a class of the file holds one.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
