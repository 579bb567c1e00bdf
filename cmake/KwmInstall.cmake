# What `cmake --install` puts under the prefix:
#   lib/libkwm-infra.so.*, lib/libkwm-platform.so.*   the library and the platform layer it calls
#   include/libkwm/infra/*.h                            the library's headers
#   include/libkwm/platform/*.h, include/libkwm/reader/*.h
#                                                       the headers they include as "platform/..."
#                                                       and "reader/..." (include/libkwm is on the
#                                                       include path of every consumer)
#   sbin/kwmd, bin/kwm-register                         the daemon and its registration command
#   lib/pkgconfig/kwm-infra.pc                          pkg-config
#   lib/cmake/kwm-infra/                                find_package(kwm-infra): kwm-infra::kwm-infra
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KWM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kwm-infra)

# The pkg-config modules behind the PkgConfig:: targets of cmake/KwmDependencies.cmake. Those in
# the libraries' link interface are what a consumer needs: the CMake package finds them, the .pc
# file requires them.
set(KWM_PKG_MODULES GRPC=grpc GRPCPP=grpc++ PROTOBUF=protobuf PROTOBUFC=libprotobuf-c
    THRIFT=thrift CJSON=libcjson LIBXML2=libxml-2.0 MOSQUITTO=libmosquitto)
set(KWM_INTERFACE_PKG_PREFIXES)
set(KWM_INTERFACE_PKG_NAMES)
foreach(lib kwm-infra kwm-platform)
  get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
  foreach(item ${interface})
    if(NOT item MATCHES "^PkgConfig::(.+)$")
      continue()
    endif()
    set(prefix ${CMAKE_MATCH_1})
    list(FIND KWM_INTERFACE_PKG_PREFIXES ${prefix} known)
    if(known GREATER -1)
      continue()
    endif()
    set(module)
    foreach(entry ${KWM_PKG_MODULES})
      if(entry MATCHES "^${prefix}=(.+)$")
        set(module ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT module)
      message(FATAL_ERROR "KwmInstall.cmake: no pkg-config module known for PkgConfig::${prefix}")
    endif()
    list(APPEND KWM_INTERFACE_PKG_PREFIXES ${prefix})
    list(APPEND KWM_INTERFACE_PKG_NAMES ${module})
  endforeach()
endforeach()
set(KWM_CONFIG_PKG_MODULES)
foreach(prefix module IN ZIP_LISTS KWM_INTERFACE_PKG_PREFIXES KWM_INTERFACE_PKG_NAMES)
  string(APPEND KWM_CONFIG_PKG_MODULES " ${prefix}:${module}")
endforeach()
string(REPLACE ";" " " KWM_PC_REQUIRES "${KWM_INTERFACE_PKG_NAMES}")

install(TARGETS kwm-infra kwm-platform EXPORT kwm-infra-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/lib/libkwm/infra/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libkwm/infra FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libkwm/platform FILES_MATCHING PATTERN "*.h")
if(EXISTS ${CMAKE_SOURCE_DIR}/reader)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/reader/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libkwm/reader FILES_MATCHING PATTERN "*.h")
endif()

# The library finds the platform layer beside it, the programs find both under the prefix.
set_target_properties(kwm-infra PROPERTIES INSTALL_RPATH "$ORIGIN")
foreach(program kwmd:${CMAKE_INSTALL_SBINDIR} kwm-register:${CMAKE_INSTALL_BINDIR})
  string(REPLACE ":" ";" program ${program})
  list(GET program 0 name)
  list(GET program 1 destination)
  if(TARGET ${name})
    file(RELATIVE_PATH to_lib /prefix/${destination} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
    install(TARGETS ${name} RUNTIME DESTINATION ${destination})
  endif()
endforeach()

install(EXPORT kwm-infra-targets NAMESPACE kwm-infra:: FILE kwm-infra-targets.cmake
        DESTINATION ${KWM_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/install/kwm-infra-config.cmake.in
  ${CMAKE_BINARY_DIR}/install/kwm-infra-config.cmake INSTALL_DESTINATION ${KWM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/kwm-infra-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/kwm-infra-config.cmake
              ${CMAKE_BINARY_DIR}/install/kwm-infra-config-version.cmake
        DESTINATION ${KWM_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from where it lies, so an installed tree can be moved.
file(RELATIVE_PATH KWM_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KWM_PC_TO_PREFIX "${KWM_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/kwm-infra.pc.in
               ${CMAKE_BINARY_DIR}/install/kwm-infra.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/kwm-infra.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
