# PAM logins for tests, without root: pam_wrapper runs the "login" service of a service
# directory staged here, which stacks the test module pam_kwmtest (tests/support/pam/) before
# pam_matrix; nss_wrapper provides the test accounts. A second directory heads the same stack
# with the stock pam_faildelay (a 2 s delay after a failure, as a stock login stack has).
# kwm-test-pam tells tests where it all is.
find_library(KWM_PAM_WRAPPER_LIBRARY pam_wrapper REQUIRED)
find_library(KWM_NSS_WRAPPER_LIBRARY nss_wrapper REQUIRED)
find_file(KWM_PAM_MATRIX_MODULE pam_matrix.so PATH_SUFFIXES pam_wrapper
          PATHS /usr/lib/x86_64-linux-gnu /usr/lib REQUIRED)
find_file(KWM_PAM_DENY_MODULE pam_deny.so PATH_SUFFIXES security
          PATHS /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib REQUIRED)
find_file(KWM_PAM_FAILDELAY_MODULE pam_faildelay.so PATH_SUFFIXES security
          PATHS /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib REQUIRED)

set(pam_dir ${CMAKE_CURRENT_LIST_DIR}/pam)
# A plain module: no sanitizer runtime of its own in the daemon's or the test's process.
add_library(pam_kwmtest MODULE ${pam_dir}/pam_kwmtest.c)
set_target_properties(pam_kwmtest PROPERTIES PREFIX "" COMPILE_OPTIONS "-Wall" LINK_OPTIONS "")
target_link_libraries(pam_kwmtest PRIVATE ${PAM_LIBRARY})

set(PAM_KWMTEST_MODULE ${CMAKE_CURRENT_BINARY_DIR}/pam_kwmtest.so)

# Preloaded after pam_wrapper: sets pam_wrapper up under one lock for every process of the
# machine (pam_wrapper's choice of its directory is not safe against processes starting at once).
set(KWM_PAM_WRAPPER_LOCK /tmp/kwmtest-pam-wrapper.lock)
add_library(pam_wrapper_serial MODULE ${pam_dir}/pam_wrapper_serial.c)
set_target_properties(pam_wrapper_serial PROPERTIES PREFIX "" COMPILE_OPTIONS "-Wall" LINK_OPTIONS "")
target_compile_definitions(pam_wrapper_serial PRIVATE
  KWMTEST_PAM_WRAPPER_LOCK="${KWM_PAM_WRAPPER_LOCK}")
target_link_libraries(pam_wrapper_serial PRIVATE ${CMAKE_DL_LIBS})
set(KWM_PAM_WRAPPER_SERIAL ${CMAKE_CURRENT_BINARY_DIR}/pam_wrapper_serial.so)

# One login through the fixture's stack as a process of its own, for tests of the fixture.
add_executable(kwm-pam-login-probe ${pam_dir}/pam_login_probe.c)
set_target_properties(kwm-pam-login-probe PROPERTIES COMPILE_OPTIONS "-Wall" LINK_OPTIONS ""
                      KWM_UNINSTRUMENTED ON)
target_link_libraries(kwm-pam-login-probe PRIVATE ${PAM_LIBRARY})
set(PAM_MATRIX_MODULE ${KWM_PAM_MATRIX_MODULE})
set(KWM_PAM_SERVICE_DIR ${CMAKE_CURRENT_BINARY_DIR}/pam.d)
configure_file(${pam_dir}/login.in ${KWM_PAM_SERVICE_DIR}/login @ONLY)
# libpam reads "other" on every start, for the kinds a service leaves out; without it each login
# logs an error, which pam_wrapper prints on the process's stderr.
set(PAM_DENY_MODULE ${KWM_PAM_DENY_MODULE})
configure_file(${pam_dir}/other.in ${KWM_PAM_SERVICE_DIR}/other @ONLY)

set(PAM_FAILDELAY_MODULE ${KWM_PAM_FAILDELAY_MODULE})
set(PAM_FAIL_DELAY_MS 2000)
math(EXPR PAM_FAIL_DELAY_USEC "${PAM_FAIL_DELAY_MS} * 1000")
set(KWM_PAM_FAILDELAY_SERVICE_DIR ${CMAKE_CURRENT_BINARY_DIR}/pam-faildelay.d)
file(READ ${KWM_PAM_SERVICE_DIR}/login PAM_FIXTURE_STACK)
configure_file(${pam_dir}/login-faildelay.in ${KWM_PAM_FAILDELAY_SERVICE_DIR}/login @ONLY)
configure_file(${pam_dir}/other.in ${KWM_PAM_FAILDELAY_SERVICE_DIR}/other @ONLY)

add_library(kwm-test-pam STATIC ${CMAKE_CURRENT_LIST_DIR}/PamLogin.cpp)
add_dependencies(kwm-test-pam pam_kwmtest pam_wrapper_serial)
target_link_libraries(kwm-test-pam PUBLIC kwm-test-main)
target_compile_definitions(kwm-test-pam PRIVATE
  KWM_PAM_PRELOAD="${KWM_PAM_WRAPPER_LIBRARY}:${KWM_PAM_WRAPPER_SERIAL}:${KWM_NSS_WRAPPER_LIBRARY}"
  KWM_PAM_WRAPPER_LOCK="${KWM_PAM_WRAPPER_LOCK}"
  KWM_PAM_SERVICE_DIR="${KWM_PAM_SERVICE_DIR}"
  KWM_PAM_FAILDELAY_SERVICE_DIR="${KWM_PAM_FAILDELAY_SERVICE_DIR}"
  KWM_PAM_FAIL_DELAY_MS=${PAM_FAIL_DELAY_MS}
  KWM_PAM_PASSDB="${pam_dir}/passdb"
  KWM_NSS_PASSWD="${pam_dir}/passwd"
  KWM_NSS_GROUP="${pam_dir}/group"
  KWM_LOGIN_CLASSES="${pam_dir}/login.classes")
