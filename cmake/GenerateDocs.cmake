# Runs QUORIN to print its completion scripts and manual page into OUT.
# The bare commands used here start no network call and send no usage event.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
file(MAKE_DIRECTORY ${OUT})
foreach(shell bash zsh fish)
  set(file ${OUT}/quorin.${shell})
  if(shell STREQUAL "zsh")
    set(file ${OUT}/_quorin)
  endif()
  execute_process(COMMAND ${QUORIN} completion ${shell}
                  OUTPUT_FILE ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quorin completion ${shell} failed: ${status}")
  endif()
endforeach()
execute_process(COMMAND ${QUORIN} __man OUTPUT_FILE ${OUT}/quorin.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quorin __man failed: ${status}")
endif()
# Debian keeps manual pages compressed, without a time stamp (-n).
execute_process(COMMAND gzip -9 -n -f -k ${OUT}/quorin.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of quorin.1 failed: ${status}")
endif()
