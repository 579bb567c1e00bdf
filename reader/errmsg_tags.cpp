// Field lists of the system-log events that the library emits, by row of the exported table.
// Rows the library does not emit stay empty lists.
#include "reader/fbuf.h"

namespace {
const char* const kNoFields[] = {nullptr};
const char* const kCommandError[] = {"command", "error-message", nullptr};
const char* const kData[] = {"data", nullptr};
}  // namespace

extern "C" const char* const* const errmsg_calvory_tags[ERRMSG_CALVORY_TAG_ROWS] = {
    kNoFields,     kNoFields, kNoFields, kNoFields, kNoFields, kNoFields, kNoFields,
    kNoFields,     kNoFields, kNoFields, kNoFields,
    kCommandError,  // 11: LIBCVX_EXEC_POLL
    kCommandError,  // 12: LIBCVX_EXEC_SELECT
    kNoFields,     kNoFields, kNoFields, kNoFields, kNoFields, kNoFields, kNoFields,
    kNoFields,     kNoFields,
    kData,  // 22: LIBCVX_INVALID_XML_DATA
    kNoFields,     kNoFields, kNoFields, kNoFields, kNoFields, kNoFields, kNoFields,
    kNoFields,     kNoFields, kNoFields, kNoFields, kNoFields, kNoFields, kNoFields,
    kNoFields,     kNoFields, kNoFields, kNoFields,
};
