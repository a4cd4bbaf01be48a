// The module's single copy of the host's API table, and the script error value (code "-1" and a
// message) that script functions return, and promises are rejected with, on internal failure.
#pragma once

#include "addon/addon_api.h"

class VozAvuvoInterface {
 public:
  // Plain data, every slot null until the first initialisation copies the host's table in.
  static addon_apis& instance();
};

// The script error value: code "-1" and the message's bytes. No status is tested: a refused
// string reaches create-error as the null the host left, and a refused error comes back as null.
addon_value__* CreateErrorValue(addon_env__* env, const char* message, size_t length);

// The what() text of the exception being handled, or "unknown exception" for one that is not a
// standard exception. The text is used in place, not copied: it lives until the caller's handler
// ends, and without a copy nothing can throw. Call only inside a catch handler.
const char* CurrentExceptionText();

// The error value made from the exception being handled: code "-1" and the what() text of a
// standard exception, or "unknown exception" for anything else. Call only inside a catch
// handler. Throws nothing.
addon_value__* CreateErrorFromException(addon_env__* env);
