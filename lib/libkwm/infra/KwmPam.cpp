#include "libkwm/infra/KwmPam.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "platform/LoginClass.h"

namespace {

const char kPamService[] = "login";
const char kPermCapability[] = "perm";

// Writes `text` into `err` cut to `errlen` - 1 characters and a NUL.
void WriteReason(char* err, size_t errlen, const char* text) {
  if (errlen > 0) snprintf(err, errlen, "%s", text);
}

// Frees a response array with the copies it holds, wiping them first (they hold the password).
void FreeResponses(struct pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp != nullptr) {
      explicit_bzero(responses[i].resp, strlen(responses[i].resp));
      free(responses[i].resp);
    }
  }
  free(responses);
}

// One PAM transaction, ended when the object goes.
class PamTransaction {
 public:
  PamTransaction() = default;
  ~PamTransaction() {
    if (handle_ != nullptr) pam_end(handle_, PAM_SUCCESS);
  }
  PamTransaction(const PamTransaction&) = delete;
  PamTransaction& operator=(const PamTransaction&) = delete;

  int Start(const char* user, const struct pam_conv* conv) {
    return pam_start(kPamService, user, conv, &handle_);
  }
  pam_handle_t* handle() { return handle_; }

 private:
  pam_handle_t* handle_ = nullptr;
};

// PAM's delay function: called at the end of pam_authenticate with its status and the delay the
// modules asked for (also on success, with any delay). A failure's delay is kept in the
// conversation data; the caller decides where to wait it out.
void RecordFailDelay(int status, unsigned int delayUsec, void* appdata) {
  if (status == PAM_SUCCESS || appdata == nullptr) return;
  auto* credentials = static_cast<kwm_pam_credentials*>(appdata);
  if (delayUsec > credentials->fail_delay_usec) credentials->fail_delay_usec = delayUsec;
}

// Whether the class capability text grants the daemon's rights.
bool Permits(const char* perm) {
  return perm != nullptr && (strcmp(perm, "all") == 0 || strcmp(perm, "maintenance") == 0);
}

}  // namespace

extern "C" {

int kwm_pam_authenticate(const char* user, const char* password, char* err, size_t errlen) {
  unsigned int delayUsec = 0;
  const int rc = kwm_pam_authenticate_undelayed(user, password, err, errlen, &delayUsec);
  if (delayUsec > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUsec));
  return rc;
}

int kwm_pam_authenticate_undelayed(const char* user, const char* password, char* err,
                                   size_t errlen, unsigned int* fail_delay_usec) {
  unsigned int ignored;
  if (fail_delay_usec == nullptr) fail_delay_usec = &ignored;
  *fail_delay_usec = 0;
  if (err == nullptr) return KWM_PAM_NULL_ARG;
  WriteReason(err, errlen, "");
  if (user == nullptr || password == nullptr) return KWM_PAM_NULL_ARG;

  kwm_pam_credentials credentials{user, password, 0};
  const struct pam_conv conv = {kwm_pam_conversation, &credentials};
  PamTransaction pam;
  int rc = pam.Start(user, &conv);
  if (rc != PAM_SUCCESS) {
    WriteReason(err, errlen, pam_strerror(pam.handle(), rc));
    return KWM_PAM_START_FAILED;
  }
  // Without our delay function libpam would sleep inside pam_authenticate.
  rc = pam_set_item(pam.handle(), PAM_FAIL_DELAY, reinterpret_cast<const void*>(RecordFailDelay));
  if (rc != PAM_SUCCESS) {
    WriteReason(err, errlen, pam_strerror(pam.handle(), rc));
    return KWM_PAM_REFUSED;
  }
  rc = pam_authenticate(pam.handle(), PAM_DISALLOW_NULL_AUTHTOK);
  *fail_delay_usec = credentials.fail_delay_usec;
  if (rc != PAM_SUCCESS) {
    WriteReason(err, errlen, pam_strerror(pam.handle(), rc));
    return KWM_PAM_REFUSED;
  }
  // A module may have changed the user name: only the name that was authenticated is ever
  // trusted, and it must be the one the caller will record.
  const void* item = nullptr;
  rc = pam_get_item(pam.handle(), PAM_USER, &item);
  if (rc != PAM_SUCCESS || item == nullptr || strcmp(static_cast<const char*>(item), user) != 0) {
    char reason[1024];
    snprintf(reason, sizeof reason, "Unable to get user: %s", user);
    WriteReason(err, errlen, reason);
    return KWM_PAM_REFUSED;
  }
  // An expired token fails like any other account failure: no token change from here, where
  // the only answer to every prompt is the old password.
  rc = pam_acct_mgmt(pam.handle(), PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) {
    WriteReason(err, errlen, pam_strerror(pam.handle(), rc));
    return KWM_PAM_REFUSED;
  }
  return KWM_PAM_OK;
}

int kwm_pam_conversation(int num_msg, const struct pam_message** msg,
                         struct pam_response** resp, void* appdata) {
  if (resp == nullptr || msg == nullptr || appdata == nullptr) return PAM_CONV_ERR;
  if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const kwm_pam_credentials*>(appdata);
  auto* responses =
      static_cast<struct pam_response*>(calloc(static_cast<size_t>(num_msg), sizeof(struct pam_response)));
  if (responses == nullptr) return PAM_CONV_ERR;
  for (int i = 0; i < num_msg; ++i) {
    const char* answer = nullptr;
    if (msg[i] != nullptr && msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      answer = credentials->password;
    } else if (msg[i] != nullptr && msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      answer = credentials->user;
    }
    if (answer != nullptr) responses[i].resp = strdup(answer);
    if (answer == nullptr || responses[i].resp == nullptr) {
      FreeResponses(responses, i);
      return PAM_CONV_ERR;
    }
  }
  *resp = responses;
  return PAM_SUCCESS;
}

int kwm_pam_check_permission(const char* user) {
  if (user == nullptr) return 1;
  const bool hasAccount = getpwnam(user) != nullptr;
  endpwent();
  if (!hasAccount) return 1;
  char* className = login_getuserclass(user);
  login_cap_t* lc = login_getclass(className);
  free(className);
  if (lc == nullptr) return 1;
  char* perm = login_getcapstr(lc, kPermCapability, nullptr, nullptr);
  const bool permitted = Permits(perm);
  free(perm);
  login_close(lc);
  return permitted ? 0 : 1;
}

}  // extern "C"
