/* A PAM module for the login tests, stacked before pam_matrix. What it does depends on the
 * user name:
 *   info     sends an information message (the conversation must refuse it)
 *   expired  the account needs a new authentication token
 *   remap    renames the user to "alice" (whose password pam_matrix then checks)
 *   visible  asks a visible prompt, which must be answered with the user name
 *   held     waits until the test opens and closes the FIFO named by KWMTEST_PAM_HOLD
 * Every call is appended to the file named by KWMTEST_PAM_LOG ("auth USER", "account USER",
 * "chauthtok USER"), when that is set. Any other user passes on to pam_matrix. With
 * KWMTEST_PAM_FAIL_DELAY_MS set, every authentication asks PAM to delay a failure by that many
 * milliseconds, as pam_faildelay does. */
#include <fcntl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* what, const char* user) {
  const char* path = getenv("KWMTEST_PAM_LOG");
  FILE* log;
  if (path == NULL || (log = fopen(path, "a")) == NULL) return;
  fprintf(log, "%s %s\n", what, user != NULL ? user : "(null)");
  fclose(log);
}

static int ask(pam_handle_t* pamh, int style, const char* text, char** answer) {
  const struct pam_conv* conv = NULL;
  struct pam_message message = {style, text};
  const struct pam_message* messages[1] = {&message};
  struct pam_response* responses = NULL;
  int rc = pam_get_item(pamh, PAM_CONV, (const void**)&conv);
  if (rc != PAM_SUCCESS || conv == NULL || conv->conv == NULL) return PAM_CONV_ERR;
  rc = conv->conv(1, messages, &responses, conv->appdata_ptr);
  if (rc != PAM_SUCCESS) return rc;
  if (answer != NULL && responses != NULL) {
    *answer = responses[0].resp;
    responses[0].resp = NULL;
  }
  if (responses != NULL) free(responses[0].resp);
  free(responses);
  return PAM_SUCCESS;
}

static void hold(void) {
  const char* fifo = getenv("KWMTEST_PAM_HOLD");
  char buffer[16];
  int fd;
  if (fifo == NULL || (fd = open(fifo, O_RDONLY)) < 0) return;
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}

static void ask_fail_delay(pam_handle_t* pamh) {
  const char* ms = getenv("KWMTEST_PAM_FAIL_DELAY_MS");
  if (ms != NULL) pam_fail_delay(pamh, (unsigned int)strtoul(ms, NULL, 10) * 1000u);
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const char* user = NULL;
  char* answer = NULL;
  int rc;
  (void)flags, (void)argc, (void)argv;
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) return PAM_USER_UNKNOWN;
  note("auth", user);
  ask_fail_delay(pamh);
  if (strcmp(user, "info") == 0) return ask(pamh, PAM_TEXT_INFO, "Welcome", NULL);
  if (strcmp(user, "remap") == 0) return pam_set_item(pamh, PAM_USER, "alice");
  if (strcmp(user, "held") == 0) hold();
  if (strcmp(user, "visible") == 0) {
    rc = ask(pamh, PAM_PROMPT_ECHO_ON, "login: ", &answer);
    if (rc == PAM_SUCCESS && (answer == NULL || strcmp(answer, "visible") != 0)) rc = PAM_AUTH_ERR;
    free(answer);
    return rc;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh, (void)flags, (void)argc, (void)argv;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const char* user = NULL;
  (void)flags, (void)argc, (void)argv;
  pam_get_user(pamh, &user, NULL);
  note("account", user);
  if (user != NULL && strcmp(user, "expired") == 0) return PAM_NEW_AUTHTOK_REQD;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const char* user = NULL;
  (void)flags, (void)argc, (void)argv;
  pam_get_user(pamh, &user, NULL);
  note("chauthtok", user);
  return PAM_SUCCESS;
}
