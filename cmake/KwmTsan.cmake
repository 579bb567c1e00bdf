# The ThreadSanitizer build's additions to the programs, applied once every target exists:
# each program gets the absl::Mutex annotations (sanitizers/TsanAbslSync.cpp) and exports them so
# that gRPC's calls reach them; the grpc++ service daemons that tests run as peers report nothing
# (sanitizers/TsanQuietPeer.cpp); the others do not record the accesses that uninstrumented
# libraries make (sanitizers/TsanUninstrumentedLibraries.cpp). Suppressions: sanitizers/tsan.supp
# (scripts/test.sh sets it). A program built without the sanitizer (property KWM_UNINSTRUMENTED)
# gets none of them.
set(KWM_TSAN_QUIET_PEERS sample-serviced echo-serviced kwm-test-service)

add_library(kwm-tsan-absl-sync OBJECT ${CMAKE_SOURCE_DIR}/sanitizers/TsanAbslSync.cpp)
target_link_libraries(kwm-tsan-absl-sync PUBLIC ${CMAKE_DL_LIBS})
add_library(kwm-tsan-quiet-peer OBJECT ${CMAKE_SOURCE_DIR}/sanitizers/TsanQuietPeer.cpp)
add_library(kwm-tsan-uninstrumented OBJECT
            ${CMAKE_SOURCE_DIR}/sanitizers/TsanUninstrumentedLibraries.cpp)

function(kwm_tsan_programs dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(plain ${target} KWM_UNINSTRUMENTED)
    if(type STREQUAL "EXECUTABLE" AND NOT plain)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kwm_tsan_programs(${subdir} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

kwm_tsan_programs(${CMAKE_SOURCE_DIR} KWM_TSAN_PROGRAMS)
foreach(program ${KWM_TSAN_PROGRAMS})
  if(program IN_LIST KWM_TSAN_QUIET_PEERS)
    target_link_libraries(${program} PRIVATE kwm-tsan-quiet-peer)
  else()
    target_link_libraries(${program} PRIVATE kwm-tsan-absl-sync kwm-tsan-uninstrumented)
    target_link_options(${program} PRIVATE -rdynamic)
  endif()
endforeach()
