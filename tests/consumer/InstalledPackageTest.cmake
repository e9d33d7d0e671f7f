cmake_minimum_required(VERSION 3.25)

# Installs the build tree into a fresh temporary prefix, then builds and runs, against that
# prefix alone, a project outside the tree (CMake package) and a program built from pkg-config's
# flags. Run by CTest as `cmake -D... -P`; see tests/CMakeLists.txt for the variables.
#
# The prefix is a new directory of its own per run (several runs may overlap) and is removed at
# the end, whether the checks pass or fail.

foreach(var VELMO_SOURCE_DIR VELMO_BINARY_DIR CONSUMER_DIR GENERATOR CXX_COMPILER LIBDIR INCLUDEDIR VERSION_MAJOR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(temp_base "/tmp")
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temp_base "$ENV{TMPDIR}")
endif()
execute_process(COMMAND mktemp -d "${temp_base}/velmo-package.XXXXXXXX"
  OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "cannot make a temporary directory in ${temp_base}")
endif()
file(REAL_PATH "${root}" root)
set(prefix "${root}/prefix")

macro(fail)
  file(REMOVE_RECURSE "${root}")
  message(FATAL_ERROR ${ARGN})
endmacro()

# Runs a command; on failure shows its output and stops. OUTPUT <var> keeps its standard output.
function(run step)
  cmake_parse_arguments(ARG "" "OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    fail("${step} failed (${result}):\n${out}\n${err}")
  endif()
  if(ARG_OUTPUT)
    set(${ARG_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Fails when a text file names the source or build tree: the package must stand on its own.
# (The temporary folder itself may lie in the tree when TMPDIR points there.)
function(check_no_tree_path file)
  file(READ "${file}" text)
  string(REPLACE "${root}" "<temporary>" text "${text}")
  foreach(tree "${VELMO_SOURCE_DIR}" "${VELMO_BINARY_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${file} names ${tree}")
    endif()
  endforeach()
endfunction()

separate_arguments(sanitize_compile UNIX_COMMAND "${SANITIZE_COMPILE}")
separate_arguments(sanitize_link UNIX_COMMAND "${SANITIZE_LINK}")
separate_arguments(launcher UNIX_COMMAND "${COMPILER_LAUNCHER}")

# 1. Install. DESTDIR would put the files elsewhere than the prefix.
run("install" COMMAND "${CMAKE_COMMAND}" -E env --unset=DESTDIR
  "${CMAKE_COMMAND}" --install "${VELMO_BINARY_DIR}" --prefix "${prefix}")

# Only the kit: headers of its folders, its libraries, the package and pkg-config files. No test
# program, test framework or source file.
file(GLOB_RECURSE installed RELATIVE "${prefix}" LIST_DIRECTORIES false "${prefix}/*")
set(allowed
  "^${INCLUDEDIR}/(platform|PipeKit|KorKit|ZimKit|NimboKit|VelmoKit)/.*\\.hpp$"
  "^${LIBDIR}/lib[A-Za-z_]+\\.so(\\.[0-9]+)*$"
  "^${LIBDIR}/cmake/Velmo/Velmo[A-Za-z-]*\\.cmake$"
  "^${LIBDIR}/pkgconfig/velmo-[a-z]+\\.pc$")
foreach(file IN LISTS installed)
  set(known FALSE)
  foreach(pattern IN LISTS allowed)
    if(file MATCHES "${pattern}")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    fail("installed a file that is not part of the kit: ${file}")
  endif()
endforeach()
foreach(library velmo_platform PipeKit KorKit ZimKit NimboKit VelmoKit)
  # The link name and the SOVERSION name a program records.
  foreach(name "lib${library}.so" "lib${library}.so.${VERSION_MAJOR}")
    if(NOT EXISTS "${prefix}/${LIBDIR}/${name}")
      fail("${name} is not installed")
    endif()
  endforeach()
  if(READELF)
    run("readelf of lib${library}" COMMAND "${READELF}" -d "${prefix}/${LIBDIR}/lib${library}.so" OUTPUT dynamic)
    string(REGEX MATCHALL "R(UN)?PATH\\)[^\n]*" paths "${dynamic}")
    foreach(path IN LISTS paths)
      if(NOT path MATCHES "\\[\\$ORIGIN\\]")
        fail("lib${library}.so searches other places than its own folder: ${path}")
      endif()
    endforeach()
  endif()
endforeach()

# What the exported targets and pkg-config files ask of users holds neither the private
# dependencies (they are inside the shared libraries) nor the build's precompiled headers. (The
# per-configuration file may name a private library for the linker's search; the consumer's
# configure below shows that users need not have it.)
file(GLOB package_files "${prefix}/${LIBDIR}/cmake/Velmo/*.cmake" "${prefix}/${LIBDIR}/pkgconfig/*.pc")
foreach(file IN LISTS package_files)
  check_no_tree_path("${file}")
  file(READ "${file}" text)
  if(text MATCHES "PRECOMPILE")
    fail("${file} hands the build's precompiled headers to users")
  endif()
  if(NOT file MATCHES "VelmoTargets-[a-z]+\\.cmake$" AND text MATCHES "Boost|OpenSSL|fmt|ICU|icu")
    fail("${file} asks users for a private dependency: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# 2. A project of its own, outside the tree, finding the package through the prefix only.
file(COPY "${CONSUMER_DIR}/project/" DESTINATION "${root}/project")
set(configure_args -G "${GENERATOR}" -S "${root}/project" -B "${root}/build"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
if(launcher)
  # The launcher may be a command with arguments (a list): an initial cache carries it whole.
  file(WRITE "${root}/launcher.cmake" "set(CMAKE_CXX_COMPILER_LAUNCHER \"${launcher}\" CACHE STRING \"\")\n")
  list(APPEND configure_args -C "${root}/launcher.cmake")
endif()
if(SANITIZE_COMPILE)
  list(APPEND configure_args "-DCMAKE_CXX_FLAGS=${SANITIZE_COMPILE}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_LINK}")
endif()
# A cache keyed on paths relative to the run's own folder finds the previous run's compile.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${root}" "${CMAKE_COMMAND}" ${configure_args}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR err MATCHES "CMake (Warning|Deprecation|Error)")
  fail("configure of the consumer failed or warned (${result}):\n${out}\n${err}")
endif()
run("build of the consumer" COMMAND "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${root}"
  "${CMAKE_COMMAND}" --build "${root}/build")

file(STRINGS "${root}/build/CMakeCache.txt" velmo_dir REGEX "^Velmo_DIR:")
if(NOT velmo_dir STREQUAL "Velmo_DIR:PATH=${prefix}/${LIBDIR}/cmake/Velmo")
  fail("the consumer found the package elsewhere than in the prefix: ${velmo_dir}")
endif()
file(GLOB_RECURSE build_files "${root}/build/*.ninja" "${root}/build/*.json" "${root}/build/*.make"
  "${root}/build/*.txt" "${root}/build/*.rsp")
foreach(file IN LISTS build_files)
  check_no_tree_path("${file}")
endforeach()
run("the consumer" COMMAND "${root}/build/velmo_consumer" OUTPUT out)
message(STATUS "${out}")

# 3. pkg-config: the flags point into the prefix, and a program builds and runs with them.
if(PKG_CONFIG)
  set(pkg_config_path "${prefix}/${LIBDIR}/pkgconfig")
  if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
    string(APPEND pkg_config_path ":$ENV{PKG_CONFIG_PATH}")
  endif()
  run("pkg-config" COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pkg_config_path}"
    "${PKG_CONFIG}" --cflags --libs velmo-velmokit OUTPUT flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(seen "")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-([IL])(.+)$")
      file(REAL_PATH "${CMAKE_MATCH_2}" dir)
      string(FIND "${dir}" "${VELMO_SOURCE_DIR}" in_tree)
      if(dir STREQUAL "${prefix}/${INCLUDEDIR}" OR dir STREQUAL "${prefix}/${LIBDIR}")
        list(APPEND seen "${dir}")
      elseif(in_tree EQUAL 0)
        fail("pkg-config gives a folder of the source or build tree: ${flag}")
      endif()
    elseif(flag MATCHES "^-std=")
      fail("pkg-config forces a language standard on users: ${flag}")
    endif()
  endforeach()
  foreach(dir "${prefix}/${INCLUDEDIR}" "${prefix}/${LIBDIR}")
    if(NOT dir IN_LIST seen)
      fail("pkg-config does not give ${dir}: ${flags}")
    endif()
  endforeach()
  foreach(library velmo_platform PipeKit KorKit ZimKit NimboKit VelmoKit)
    if(NOT "-l${library}" IN_LIST flags)
      fail("pkg-config does not link ${library}: ${flags}")
    endif()
  endforeach()
  file(COPY "${CONSUMER_DIR}/pkg-config/main.cpp" DESTINATION "${root}/pkg-config")
  run("build with pkg-config's flags" COMMAND "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${root}"
    ${launcher} "${CXX_COMPILER}" -std=c++20 ${sanitize_compile} ${sanitize_link}
    "${root}/pkg-config/main.cpp" ${flags} "-Wl,-rpath,${prefix}/${LIBDIR}" -o "${root}/pkg-config/velmo_pkg_config")
  run("the pkg-config program" COMMAND "${root}/pkg-config/velmo_pkg_config" OUTPUT out)
  message(STATUS "${out}")
else()
  message(STATUS "pkg-config not found: its files are checked for tree paths only")
endif()

file(REMOVE_RECURSE "${root}")
