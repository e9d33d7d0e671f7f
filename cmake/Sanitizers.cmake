# Kept as lists so that a project built against the installed kit (the package test) can be built
# with the same flags: a sanitized library needs its runtime in the program that loads it.
set(VELMO_SANITIZE_COMPILE_OPTIONS "")
set(VELMO_SANITIZE_LINK_OPTIONS "")
if(VELMO_SANITIZE STREQUAL "address")
  set(VELMO_SANITIZE_COMPILE_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(VELMO_SANITIZE_LINK_OPTIONS -fsanitize=address,undefined)
elseif(VELMO_SANITIZE STREQUAL "thread")
  # Asio uses fences TSan cannot model; it reports through its runtime, not through this warning.
  set(VELMO_SANITIZE_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(VELMO_SANITIZE_LINK_OPTIONS -fsanitize=thread)
elseif(NOT VELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMO_SANITIZE must be address, thread or empty")
endif()
add_compile_options(${VELMO_SANITIZE_COMPILE_OPTIONS})
add_link_options(${VELMO_SANITIZE_LINK_OPTIONS})
