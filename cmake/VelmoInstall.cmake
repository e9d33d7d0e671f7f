# `cmake --install` makes the kit a package other projects build against: the headers of the
# kit's folders, the shared libraries, a CMake package (`find_package(Velmo CONFIG)`, targets
# Velmo::<library>) and a pkg-config file per library. Only what the public headers need is
# asked of users (threads, JSON); the libraries' private dependencies stay inside them.
include(CMakePackageConfigHelpers)

set(VELMO_INSTALLED_LIBRARIES velmo_platform PipeKit KorKit ZimKit NimboKit VelmoKit)
set(VELMO_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Velmo")
set(VELMO_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The libraries find each other beside themselves, wherever the prefix is moved.
set_target_properties(${VELMO_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${VELMO_INSTALLED_LIBRARIES} EXPORT VelmoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers include each other by folder ("VelmoKit/Client/VelmoClient.hpp"), so the folders
# are kept. The dispatch runtime's Asio view is for the platform's own sources: it would ask Boost
# of a user.
foreach(folder platform PipeKit KorKit ZimKit NimboKit VelmoKit)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp" PATTERN "dispatch/Executor.hpp" EXCLUDE)
endforeach()

install(EXPORT VelmoTargets NAMESPACE Velmo:: FILE VelmoTargets.cmake DESTINATION ${VELMO_CMAKE_INSTALL_DIR})
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/VelmoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/VelmoConfig.cmake" INSTALL_DESTINATION ${VELMO_CMAKE_INSTALL_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/VelmoConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/VelmoConfig.cmake" "${PROJECT_BINARY_DIR}/package/VelmoConfigVersion.cmake"
  DESTINATION ${VELMO_CMAKE_INSTALL_DIR})

# pkg-config: one file per library, named velmo-<library in lower case>. Requires lists the same
# public dependencies as the CMake targets; the files find the prefix from their own place.
function(velmo_pkg_config_name target out)
  get_target_property(export_name ${target} EXPORT_NAME)
  if(NOT export_name)
    set(export_name ${target})
  endif()
  string(TOLOWER "velmo-${export_name}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(velmo_install_pkg_config target description)
  velmo_pkg_config_name(${target} pc_name)
  set(requires "")
  set(extra_libs "")
  get_target_property(dependencies ${target} INTERFACE_LINK_LIBRARIES)
  foreach(dependency IN LISTS dependencies)
    if(dependency MATCHES "^::@")
      continue()
    elseif(dependency IN_LIST VELMO_INSTALLED_LIBRARIES)
      velmo_pkg_config_name(${dependency} dependency_name)
      list(APPEND requires "${dependency_name} = ${PROJECT_VERSION}")
    elseif(dependency STREQUAL "Threads::Threads")
      list(APPEND extra_libs ${CMAKE_THREAD_LIBS_INIT})
    elseif(dependency STREQUAL "nlohmann_json::nlohmann_json")
      list(APPEND requires "nlohmann_json >= ${VELMO_JSON_MIN_VERSION}")
    else()
      message(FATAL_ERROR "${target}: public dependency ${dependency} has no pkg-config form yet")
    endif()
  endforeach()
  list(JOIN requires ", " VELMO_PC_REQUIRES)
  get_target_property(library_name ${target} OUTPUT_NAME)
  if(NOT library_name)
    set(library_name ${target})
  endif()
  list(JOIN extra_libs " " extra_libs)
  string(STRIP "-L\${libdir} -l${library_name} ${extra_libs}" VELMO_PC_LIBS)
  set(VELMO_PC_NAME ${pc_name})
  set(VELMO_PC_DESCRIPTION "${description}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VELMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${VELMO_PKGCONFIG_INSTALL_DIR}" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VELMO_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  set(VELMO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELMO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${VELMO_PC_INCLUDEDIR}")
    set(VELMO_PC_INCLUDEDIR "\${prefix}/${VELMO_PC_INCLUDEDIR}")
  endif()
  if(NOT IS_ABSOLUTE "${VELMO_PC_LIBDIR}")
    set(VELMO_PC_LIBDIR "\${prefix}/${VELMO_PC_LIBDIR}")
  endif()
  configure_file("${VELMO_PC_TEMPLATE}" "${PROJECT_BINARY_DIR}/package/${pc_name}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/package/${pc_name}.pc" DESTINATION ${VELMO_PKGCONFIG_INSTALL_DIR})
endfunction()

set(VELMO_PC_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/velmo.pc.in")
velmo_install_pkg_config(velmo_platform "Platform layers of the Velmo kit: streams, dispatch queues, JSON, logging, sockets")
velmo_install_pkg_config(PipeKit "Velmo kit socket transport")
velmo_install_pkg_config(KorKit "Velmo kit application-server client")
velmo_install_pkg_config(ZimKit "Velmo kit room and invitation signalling client")
velmo_install_pkg_config(NimboKit "Velmo kit media-server conferencing client")
velmo_install_pkg_config(VelmoKit "Velmo real-time communication kit for applications")
