// Stand-in for the login classes of the system's user database (the password record here has
// no class): which class each account belongs to, and the capabilities of each class, read from
// "/etc/kwm/login.classes" under the file root at every lookup. One entry per line:
//
//   # a comment
//   user NAME CLASS               the account NAME belongs to CLASS
//   class CLASS CAP=VALUE...      capabilities of CLASS (blank-separated, no blank in a value)
//
// A missing file or an unknown name is "none". Thread-safe; the stand-in counts how many
// lookups (login_getclass to login_close) are open at once, so tests can see overlaps.
#pragma once

extern "C" {

typedef struct login_cap login_cap_t;

// The heap copy of the class name of account `user` (free it with free), or NULL.
char* login_getuserclass(const char* user);
// The class `name`, or NULL when it is not defined (or `name` is NULL). Close it with
// login_close.
login_cap_t* login_getclass(const char* name);
// A heap copy of the capability `cap` of the class (free it with free), or a heap copy of `def`
// when the class lacks it (NULL when `def` is NULL). NULL for a NULL class or capability.
char* login_getcapstr(login_cap_t* lc, const char* cap, const char* def, const char* error);
void login_close(login_cap_t* lc);
}

namespace platform {

// The most lookups that were open at once since the last reset, and the reset.
int LoginClassPeakOverlap();
void ResetLoginClassOverlap();

}  // namespace platform
