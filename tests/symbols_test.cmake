# Fails on any symbol the libraries give to the programs that link them beyond the public API.
#   SHARED: libtilepress.so; its dynamic symbols must be the public C++ names (namespace
#           tilepress, not tilepress::detail) or the C names (tilepress_*).
#   STATIC: libtilepress.a; its global definitions must be inside namespace tilepress (the
#           internal ones in tilepress::detail cannot collide with a program's names) or C names.
# Left out, as not ours to name: weak and unique definitions of std:: and __gnu_cxx:: templates
# and inline functions (nm types W, V, u; a return type may come first), which every C++ object that uses them carries and the
# linker merges.
cmake_minimum_required(VERSION 3.20)

function(check_symbols library nm_args allowed_pattern)
  execute_process(COMMAND nm ${nm_args} --defined-only -C ${library}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${library} failed: ${err}")
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(public 0)
  set(bad "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"; archive member headers and blank lines have no type.
    if(NOT line MATCHES "^[0-9a-f]* ([A-Za-z]) (.*)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name "${CMAKE_MATCH_2}")
    if(type MATCHES "^[WVu]$" AND name MATCHES "^([a-z_]+ )*(std|__gnu_cxx)::")
      continue()
    endif()
    # The compiler's companions of a name (guard variables, type information) count as it.
    string(REGEX REPLACE "^(guard variable|typeinfo name|typeinfo|vtable|VTT) for " "" owner "${name}")
    if(owner MATCHES "${allowed_pattern}")
      math(EXPR public "${public} + 1")
    else()
      string(APPEND bad "  ${type} ${name}\n")
    endif()
  endforeach()
  if(NOT bad STREQUAL "")
    message(FATAL_ERROR "${library} gives names outside the public API:\n${bad}")
  endif()
  # The public API itself must be there, or the test would pass on an empty library.
  foreach(expected "tilepress::version()" "tilepress_compress_image" "tilepress_image_info")
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${library} does not define ${expected}")
    endif()
  endforeach()
  message("${library}: ${public} definitions, all allowed")
endfunction()

# Names in namespace tilepress (not detail), including what the public types' members need.
set(public_cxx "^([^ ]+ )?tilepress::([^d:]|d[^e]|de[^t]|det[^a]|deta[^i]|detai[^l]|detail[^:])")
check_symbols(${SHARED} "-D" "${public_cxx}|^tilepress_[a-z0-9_]+$")
check_symbols(${STATIC} "-g" "^([^ ]+ )?tilepress::|^tilepress_[a-z0-9_]+$")
