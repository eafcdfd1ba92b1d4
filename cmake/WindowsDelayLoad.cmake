# norv_delay_load_library(<target> <dll base name>)
# An import library that loads <name>.dll only when one of its functions is first called, and
# then from wherever the process's library search allows (the system folder only, once
# restrictLibrarySearchToSystemFolder has run). Libraries that Windows always takes from its
# system folder (kernel32, user32, advapi32, ws2_32, msvcrt) need none; others (bcrypt, crypt32)
# would be looked for beside the executable first, where a game folder's files are.
#
# The list of functions comes from mingw-w64's own import library, so that every function any
# static library imports is covered and the direct import cannot come back unnoticed.
function(norv_delay_load_library target name)
  find_library(norv_import_${name} NAMES ${name} lib${name}.a REQUIRED NO_CACHE)
  find_program(norv_nm NAMES ${NORV_MINGW_TRIPLE}-nm REQUIRED)
  find_program(norv_dlltool NAMES ${NORV_MINGW_TRIPLE}-dlltool REQUIRED)
  execute_process(COMMAND ${norv_nm} --defined-only ${norv_import_${name}}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the functions of ${norv_import_${name}}")
  endif()
  string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_]+" imports "${symbols}")
  set(def "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(entry IN LISTS imports)
    string(REGEX REPLACE ".*__imp_" "" function "${entry}")
    string(APPEND def "${function}\n")
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/delay-load)
  file(WRITE ${dir}/${name}.def "${def}")
  set(lib ${dir}/lib${name}_delay.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${norv_dlltool} --dllname ${name}.dll --input-def ${dir}/${name}.def --output-delaylib ${lib}
    DEPENDS ${dir}/${name}.def
    COMMENT "Delay-load import library for ${name}.dll")
  add_custom_target(${target}_lib DEPENDS ${lib})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${lib})
  add_dependencies(${target} ${target}_lib)
endfunction()

# norv_link_delayed(<target>...)
# Puts the delay-loaded libraries in place of bcrypt and crypt32 wherever the link interface of
# the (imported) `target`s names them (FindOpenSSL adds crypt32 for a static OpenSSL, for one),
# so that no direct import of either is left: the first library to provide a function is the one
# the linker takes.
function(norv_link_delayed)
  foreach(target IN LISTS ARGN)
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    set(out "")
    foreach(lib IN LISTS libs)
      string(TOLOWER "${lib}" name)
      string(REGEX REPLACE "^-l" "" name "${name}")
      if(name MATCHES "^(lib)?crypt32(\\.lib|\\.a)?$")
        list(APPEND out norv_crypt32_delayed)
      elseif(name MATCHES "^(lib)?bcrypt(\\.lib|\\.a)?$")
        list(APPEND out norv_bcrypt_delayed)
      else()
        list(APPEND out "${lib}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
  endforeach()
endfunction()
