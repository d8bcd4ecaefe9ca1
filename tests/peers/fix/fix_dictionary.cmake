# A QuickFIX client validates every message it receives against the system's FIX dictionary,
# as a client firm's engine configured with it does: the program is told the dictionary's
# path at build time and is built after it.
function(mvr_fix_dictionary_client target)
  target_compile_definitions(${target} PRIVATE MVR_FIX_DICTIONARY="${MVR_FIX_DICTIONARY}")
  add_dependencies(${target} mvr_fix_dictionary)
endfunction()
