// User authentication through PAM (service "login", the account check included) and
// authorization by the "perm" capability of the user's login class. The functions take no lock:
// ServiceUtility runs them one at a time.
#pragma once

#include <security/pam_appl.h>
#include <stddef.h>

extern "C" {

// Results of kwm_pam_authenticate.
enum {
  KWM_PAM_OK = 0,          // authenticated, account valid
  KWM_PAM_REFUSED = 1,     // refused; the reason is in err
  KWM_PAM_NULL_ARG = 4,    // a NULL argument
  KWM_PAM_START_FAILED = 5 // the transaction could not be started; PAM's text is in err
};

// Authenticates `user` with `password` and checks the account. `err` receives at most `errlen`
// bytes including the NUL: empty on success, else the reason (PAM's text, "Unable to get user: "
// and the user when PAM ends up with another user name than the one given). A password that
// has expired is refused: the token is never changed here.
// A failure is delayed as long as the modules asked for (pam_fail_delay).
int kwm_pam_authenticate(const char* user, const char* password, char* err, size_t errlen);
// The same without the failure delay: `*fail_delay_usec` receives its length in microseconds
// (0 when none, or on success), for the caller to wait out where it holds no lock.
int kwm_pam_authenticate_undelayed(const char* user, const char* password, char* err,
                                   size_t errlen, unsigned int* fail_delay_usec);
// 0 when the login class of `user` grants "perm" "all" or "maintenance", else 1.
int kwm_pam_check_permission(const char* user);
// The PAM conversation: hidden prompts get the password, visible ones the user name; any other
// message fails the exchange (PAM_CONV_ERR). `appdata` is a kwm_pam_credentials.
int kwm_pam_conversation(int num_msg, const struct pam_message** msg,
                         struct pam_response** resp, void* appdata);

// The conversation data: borrowed from the caller for the length of the transaction.
struct kwm_pam_credentials {
  const char* user;
  const char* password;
  // The delay PAM asks for after a failed authentication, in microseconds; libpam hands it to
  // our delay function (PAM_FAIL_DELAY) in place of sleeping it.
  unsigned int fail_delay_usec;
};
}
