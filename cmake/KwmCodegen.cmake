# Code generation from .proto and .thrift files into the build tree.
#
# kwm_protobuf_generate(<target> <proto> [GRPC] [PROTOC_C])
#   Adds a static library <target> holding the C++ classes of <proto> (and its grpc++ stubs with
#   GRPC, or protoc-c's C descriptors with PROTOC_C). Include "<basename>.pb.h" etc.
# kwm_thrift_generate(<target> <idl> [PY <dir-var>])
#   Adds a static library <target> holding the C++ code that the Thrift compiler generates.
function(kwm_protobuf_generate target proto)
  cmake_parse_arguments(ARG "GRPC;PROTOC_C" "" "" ${ARGN})
  get_filename_component(abs ${proto} ABSOLUTE)
  get_filename_component(dir ${abs} DIRECTORY)
  get_filename_component(name ${abs} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  set(srcs ${out}/${name}.pb.cc)
  set(hdrs ${out}/${name}.pb.h)
  set(cmd ${PROTOC} -I ${dir} --cpp_out=${out})
  if(ARG_GRPC)
    list(APPEND srcs ${out}/${name}.grpc.pb.cc)
    list(APPEND hdrs ${out}/${name}.grpc.pb.h)
    list(APPEND cmd --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
  endif()
  if(ARG_PROTOC_C)
    list(APPEND srcs ${out}/${name}.pb-c.c)
    list(APPEND hdrs ${out}/${name}.pb-c.h)
    list(APPEND cmd --c_out=${out})
  endif()
  add_custom_command(OUTPUT ${srcs} ${hdrs}
    COMMAND ${cmd} ${abs}
    DEPENDS ${abs}
    COMMENT "protoc ${name}.proto")
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUF)
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
  if(ARG_PROTOC_C)
    target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUFC)
  endif()
endfunction()

function(kwm_thrift_generate target idl)
  get_filename_component(abs ${idl} ABSOLUTE)
  get_filename_component(name ${abs} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  # The compiler's output names depend on the services and structs of the IDL, so the whole
  # directory is generated and globbed into a stamp-driven library.
  set(stamp ${out}/${name}.stamp)
  execute_process(COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -out ${out} ${abs}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "thrift failed on ${abs}")
  endif()
  file(GLOB gen_srcs ${out}/*.cpp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -out ${out} ${abs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${abs}
    COMMENT "thrift ${name}.thrift")
  add_custom_target(${target}_stamp DEPENDS ${stamp})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
  add_library(${target} STATIC ${gen_srcs})
  add_dependencies(${target} ${target}_stamp)
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()
