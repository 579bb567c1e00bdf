/* Waits argv[3] milliseconds, then logs the user of argv[1] in with the password of argv[2]
 * through the "login" service; exits 0 when PAM accepts them, 1 when it refuses them, 2 when PAM
 * could not even start. */
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int answer_with_password(int count, const struct pam_message** messages,
                                struct pam_response** responses, void* password) {
  struct pam_response* answers = calloc((size_t)count, sizeof *answers);
  int i;
  if (answers == NULL) return PAM_BUF_ERR;
  for (i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answers[i].resp = strdup(password);
  }
  *responses = answers;
  return PAM_SUCCESS;
}

int main(int argc, char** argv) {
  struct pam_conv conversation = {answer_with_password, NULL};
  pam_handle_t* pamh = NULL;
  int rc;
  struct timespec wait;
  long waitMs;
  if (argc != 4) return 2;
  waitMs = strtol(argv[3], NULL, 10);
  wait.tv_sec = waitMs / 1000;
  wait.tv_nsec = waitMs % 1000 * 1000000L;
  nanosleep(&wait, NULL);
  conversation.appdata_ptr = argv[2];
  if (pam_start("login", argv[1], &conversation, &pamh) != PAM_SUCCESS) return 2;
  rc = pam_authenticate(pamh, 0);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS ? 0 : 1;
}
