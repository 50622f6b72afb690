# Windows' system libraries that are not among its known DLLs. A static import
# of one is looked for beside the program when it starts, before the program
# can keep the search to the system folder, so a library planted there would
# run. The program loads each on its first call instead, by which time only
# the system folder is searched.
#
# For each, an import library of the same functions whose calls load the DLL
# on demand (dlltool makes it from the toolchain's own import library) ends
# every link line, after all that may call into it, and every reference to
# the plain library, ours and the dependencies', is dropped: no static import
# of these DLLs is left.
set(ZP_DELAY_LOADED bcrypt crypt32 iphlpapi mswsock)

find_program(ZP_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool dlltool REQUIRED)
if(NOT CMAKE_NM)
  message(FATAL_ERROR "no nm for the import libraries; the toolchain gives CMAKE_NM")
endif()

set(_zp_delay_dir "${CMAKE_BINARY_DIR}/delayload")
file(MAKE_DIRECTORY "${_zp_delay_dir}")
foreach(name IN LISTS ZP_DELAY_LOADED)
  find_library(ZP_IMPORT_LIB_${name} NAMES ${name} REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
  set(def "${_zp_delay_dir}/${name}.def")
  set(lib "${_zp_delay_dir}/lib${name}_delay.a")
  if(NOT EXISTS "${lib}" OR "${ZP_IMPORT_LIB_${name}}" IS_NEWER_THAN "${lib}")
    # The functions the import library offers; its data exports cannot be
    # loaded late and none of them is used.
    execute_process(COMMAND "${CMAKE_NM}" "${ZP_IMPORT_LIB_${name}}"
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
    if(rc)
      message(FATAL_ERROR "${CMAKE_NM} could not read ${ZP_IMPORT_LIB_${name}}")
    endif()
    string(REGEX MATCHALL "[^\n]* T [^\n]*" lines "${symbols}")
    set(exports "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE ".* T " "" fn "${line}")
      list(APPEND exports "${fn}")
    endforeach()
    list(REMOVE_DUPLICATES exports)
    list(SORT exports)
    list(JOIN exports "\n  " body)
    file(WRITE "${def}" "LIBRARY ${name}.dll\nEXPORTS\n  ${body}\n")
    execute_process(COMMAND "${ZP_DLLTOOL}" --input-def "${def}" --dllname "${name}.dll" --output-delaylib "${lib}"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "${ZP_DLLTOOL} could not make the delay-load library of ${name}")
    endif()
  endif()
  foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_STANDARD_LIBRARIES " \"${lib}\"")
  endforeach()
endforeach()

# Drops a target's references to the libraries above: by name (bcrypt,
# -lbcrypt) or by path (.../libbcrypt.a).
function(zp_delay_load_imports target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  set(out "")
  foreach(item IN LISTS libs)
    foreach(name IN LISTS ZP_DELAY_LOADED)
      string(TOLOWER "${item}" lower)
      if(lower STREQUAL name OR lower STREQUAL "-l${name}" OR lower MATCHES "/lib${name}\\.(dll\\.)?a$")
        set(item "")
        break()
      endif()
    endforeach()
    if(item)
      list(APPEND out "${item}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
endfunction()
