# Sanitizer builds apply to every target, so the library, the simulators
# and the tests are all instrumented.
if(ROVERLINK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(ROVERLINK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ROVERLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ROVERLINK_SANITIZE must be '', 'address' or 'thread'")
endif()
