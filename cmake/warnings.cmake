# Warnings as errors on every compiler we build with.
set(KORVEL_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wundef
  -Wcast-align -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough)

function(korvel_warnings target)
  target_compile_options(${target} PRIVATE ${KORVEL_WARNINGS})
endfunction()
