# cmake -P: installs BUILD_DIR under WORK_DIR/prefix (checking that PROGRAMS, comma-separated,
# are there too), builds CONSUMER_DIR's program twice
# (pkg-config, find_package), runs both over a file root holding DESCRIPTOR and checks the bytes
# each prints.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${status}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Echo's Record {name "kwm", count -1, tags ["a"]}: field 1 "kwm", field 3 -1 as a ten-byte
# varint, field 6 "a".
set(expected "0a036b776d18ffffffffffffffffff01320161\n")

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(COPY ${DESCRIPTOR} DESTINATION ${WORK_DIR}/root/usr/lib/movi)

string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(installed
        ${LIBDIR}/libkwm-infra.so include/libkwm/infra/ThriftToMovi.h
        include/libkwm/platform/FileRoot.h ${programs} ${LIBDIR}/pkgconfig/kwm-infra.pc
        ${LIBDIR}/cmake/kwm-infra/kwm-infra-config.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

separate_arguments(flags UNIX_COMMAND "${CONSUMER_FLAGS}")
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs kwm-infra)
separate_arguments(pkg_flags UNIX_COMMAND "${run_output}")
run(${CXX} -std=c++17 ${flags} ${CONSUMER_DIR}/Consumer.cpp -o ${WORK_DIR}/consumer-pkgconfig
    ${pkg_flags} -Wl,-rpath,${prefix}/${LIBDIR})

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)

foreach(program ${WORK_DIR}/consumer-pkgconfig ${WORK_DIR}/consumer-build/consumer)
  run(${program} ${WORK_DIR}/root)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${program} printed \"${run_output}\", expected \"${expected}\"")
  endif()
endforeach()
message(STATUS "both consumers translated the request")
