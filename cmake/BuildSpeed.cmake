# Linking the test programs is a good part of a build on a small machine: lld links them in a
# fraction of the default linker's time. Off, or without lld, the default linker is used.
option(VELMO_USE_LLD "Link with lld when it is installed" ON)
if(VELMO_USE_LLD)
  find_program(VELMO_LLD ld.lld)
  if(VELMO_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
