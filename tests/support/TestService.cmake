# The grpc++ test service that tests run as a real process, its process runner, and a C-core
# test server that shows client metadata in wire order.
#
#   kwm-test-service-proto    generated C++ messages and stubs of test_service.proto
#   kwm-test-service          the service executable (prints its loopback port on stdout)
#   kwm-test-service-support  kwmtest::TestServiceProcess and kwmtest::CoreTestServer; its users
#                             get KWM_TEST_SERVICE_PATH, the executable's path
kwm_protobuf_generate(kwm-test-service-proto ${CMAKE_CURRENT_LIST_DIR}/test_service.proto GRPC)

add_executable(kwm-test-service ${CMAKE_CURRENT_LIST_DIR}/TestServiceMain.cpp)
target_link_libraries(kwm-test-service PRIVATE kwm-test-service-proto PkgConfig::GRPCPP
                      Threads::Threads)

add_library(kwm-test-service-support STATIC
            ${CMAKE_CURRENT_LIST_DIR}/TestServiceProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/CoreTestServer.cpp)
target_include_directories(kwm-test-service-support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kwm-test-service-support PUBLIC kwm-test-child kwm-test-service-proto PkgConfig::GRPC
                      Threads::Threads)
target_compile_definitions(kwm-test-service-support
                           PUBLIC KWM_TEST_SERVICE_PATH="$<TARGET_FILE:kwm-test-service>")
add_dependencies(kwm-test-service-support kwm-test-service)
