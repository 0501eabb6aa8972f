# The export list (src/exports/exports.list) is the one source of the SKF
# names and their ordinals, for the module and for every library that
# stands in for it (the spy). skf_export_files writes from it a Linux
# version script (MAP) and a Windows .def (DEF) for LIBRARY.
function(skf_export_files list library map def)
  file(STRINGS ${list} _lines REGEX "^[0-9]+ SKF_")
  set(_map "{\n  global:\n")
  set(_def "LIBRARY ${library}\nEXPORTS\n")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^([0-9]+) (SKF_[A-Za-z0-9_]+) *([^ ]*).*" "\\1;\\2;\\3" _fields "${_line}")
    list(GET _fields 0 _ordinal)
    list(GET _fields 1 _name)
    list(GET _fields 2 _file)
    string(APPEND _map "    ${_name};\n")
    # A .def must name only defined functions: an export not built yet ("-")
    # joins it once its source lands.
    if(NOT _file STREQUAL "-")
      string(APPEND _def "  ${_name} @${_ordinal}\n")
    endif()
  endforeach()
  string(APPEND _map "  local: *;\n};\n")
  file(WRITE ${map} "${_map}")
  file(WRITE ${def} "${_def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
endfunction()
