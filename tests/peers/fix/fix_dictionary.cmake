# A QuickFIX client validates every message it receives against the system's FIX dictionary,
# as a client firm's engine configured with it does: the program is told the dictionary's
# path at build time and is built after it.
function(mvr_fix_dictionary_client target)
  # Until the build makes the system's dictionary, the plain FIX 4.4 one.
  if(NOT DEFINED MVR_FIX_DICTIONARY)
    set(MVR_FIX_DICTIONARY /work/shared/fix/FIX44.xml)
  endif()
  target_compile_definitions(${target} PRIVATE MVR_FIX_DICTIONARY="${MVR_FIX_DICTIONARY}")
  if(TARGET mvr_fix_dictionary)
    add_dependencies(${target} mvr_fix_dictionary)
  endif()
endfunction()
