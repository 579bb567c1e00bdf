# The NETCONF responder program that kwmd's XML sessions talk to in the end-to-end tests, and
# its process runner.
#
#   kwm-netconf-responder          serves platform::NetconfResponder on a Unix-domain socket
#   kwm-netconf-responder-support  kwmtest::NetconfResponderProcess
add_executable(kwm-netconf-responder ${CMAKE_CURRENT_LIST_DIR}/NetconfResponderMain.cpp)
target_include_directories(kwm-netconf-responder PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kwm-netconf-responder PRIVATE kwm-platform Threads::Threads)

add_library(kwm-netconf-responder-support STATIC
            ${CMAKE_CURRENT_LIST_DIR}/NetconfResponderProcess.cpp)
target_include_directories(kwm-netconf-responder-support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kwm-netconf-responder-support PUBLIC kwm-test-child kwm-platform Threads::Threads)
target_compile_definitions(kwm-netconf-responder-support PRIVATE
                           KWM_NETCONF_RESPONDER_PATH="$<TARGET_FILE:kwm-netconf-responder>")
add_dependencies(kwm-netconf-responder-support kwm-netconf-responder)
