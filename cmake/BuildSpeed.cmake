# Linking the test programs is a good part of a build on a small machine: lld links them in a
# fraction of the default linker's time. Off, or without lld, the default linker is used.
option(VELMO_USE_LLD "Link with lld when it is installed" ON)
if(VELMO_USE_LLD)
  find_program(VELMO_LLD ld.lld)
  if(VELMO_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# A compiler cache makes a rebuild on a machine that built before cost only what changed; a cold
# machine builds as without it. The precompiled headers are part of what the cache hashes, so their
# defines and time stamps need not be compared again; and a header just made (the precompiled one
# always is, in a clean build) is cached rather than taken for one still being written.
option(VELMO_USE_CCACHE "Compile through ccache when it is installed" ON)
if(VELMO_USE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VELMO_CCACHE ccache)
  if(VELMO_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${VELMO_CCACHE}")
  endif()
endif()
