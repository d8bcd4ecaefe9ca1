# Under ThreadSanitizer, a program on QuickFIX carries the suppressions of quickfix.tsan.supp
# (races inside the library's own headers) built in, whoever starts it and with whatever
# environment. Only the QuickFIX peers carry them: nothing of the system runs in those
# programs, so none of its races is hidden.
set(MVR_QUICKFIX_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/quickfix.tsan.supp)

function(mvr_quickfix_suppressions target)
  if(NOT MVR_SANITIZE MATCHES "thread")
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/quickfix_tsan_suppressions.cpp)
  file(READ ${MVR_QUICKFIX_TSAN_SUPPRESSIONS} suppressions)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"// Generated from @MVR_QUICKFIX_TSAN_SUPPRESSIONS@.
extern \"C\" const char* __tsan_default_suppressions() {
    return R\"supp(@suppressions@)supp\";
}
")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MVR_QUICKFIX_TSAN_SUPPRESSIONS})
  target_sources(${target} PRIVATE ${source})
endfunction()
