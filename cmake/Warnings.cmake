# Warning flags shared by every target of the project.
function(roverlink_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
  if(ROVERLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
