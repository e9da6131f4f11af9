# The layers point one way: app -> model -> datagrid -> platform/vcl, platform/ole
# -> platform/rtl, and the model server sees only the automation interface
# (and, as a local server, the runtime's part that serves it over its
# connection) and the header-only UTF coding of the runtime.
# Every file of a folder below may include headers of the folders named beside
# it and nothing else of ours; a file that includes across a layer stops the
# configure step, naming the file, the header and the rule. Tests, benchmarks and
# fuzz targets may include anything.
#
# Headers are included by their path under the folder that holds them
# (platform/ for the platform layers, the top for the example's own folders),
# so "vcl/grids.h" is platform/vcl/grids.h and "datagrid/loader.h" datagrid/loader.h.

set(VELVORN_LAYER_RULES
  # folder            | the include prefixes its files may use
  "platform/rtl|rtl/"
  "platform/ole|ole/ rtl/"
  "platform/vcl|vcl/ rtl/"
  "platform/velvorn|velvorn/ ole/abi.h ole/unknown_impl.h ole/local/local_server.h rtl/utf.h"
  "datagrid|datagrid/ vcl/ ole/ rtl/"
  "model|model/ datagrid/ vcl/ ole/ rtl/"
  "app|app/ model/ datagrid/ vcl/ ole/ rtl/"
)
# Prefixes that name one of our folders; any other quoted include is taken to
# be outside the repository's layers (a generated file, a fixture).
set(VELVORN_LAYER_PREFIXES rtl/ ole/ vcl/ velvorn/ datagrid/ model/ app/)

# Sets result to TRUE when text starts with one of the prefixes.
function(velvorn_starts_with_any result text)
  foreach(prefix IN LISTS ARGN)
    string(FIND "${text}" "${prefix}" at)
    if(at EQUAL 0)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

function(velvorn_check_layers)
  set(problems "")
  foreach(rule IN LISTS VELVORN_LAYER_RULES)
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(GET parts 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false
      "${PROJECT_SOURCE_DIR}/${folder}/*.h" "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
        velvorn_starts_with_any(ours "${header}" ${VELVORN_LAYER_PREFIXES})
        velvorn_starts_with_any(allowedHere "${header}" ${allowed})
        if(ours AND NOT allowedHere)
          file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${file}")
          string(REPLACE ";" ", " allowedShown "${allowed}")
          string(APPEND problems
            "  ${shown} includes \"${header}\": files under ${folder}/ may include only ${allowedShown}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "An include crosses the layers (cmake/Layers.cmake):\n${problems}")
  endif()
endfunction()

velvorn_check_layers()
