# kwm-test-mosquitto: a real mosquitto broker process for tests (on a free loopback port) and a
# libmosquitto subscriber that records what it receives.
find_program(KWM_MOSQUITTO_BROKER mosquitto PATHS /usr/sbin /usr/local/sbin REQUIRED)
add_library(kwm-test-mosquitto STATIC ${CMAKE_CURRENT_LIST_DIR}/MosquittoBroker.cpp)
target_include_directories(kwm-test-mosquitto PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(kwm-test-mosquitto PRIVATE
                           KWM_MOSQUITTO_BROKER="${KWM_MOSQUITTO_BROKER}")
target_link_libraries(kwm-test-mosquitto PUBLIC PkgConfig::MOSQUITTO Threads::Threads)
