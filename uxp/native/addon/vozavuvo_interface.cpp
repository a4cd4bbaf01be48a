// The module's single copy of the host's API table and the script error value made from the
// exception being handled.
#include "addon/vozavuvo_interface.h"

#include <cstring>
#include <exception>

addon_apis& VozAvuvoInterface::instance() {
  // Constant-initialised plain data: no guard on first use, nothing to destroy at unload.
  static addon_apis instance_{};
  return instance_;
}

addon_value__* CreateErrorValue(addon_env__* env, const char* message, size_t length) {
  const addon_apis& host = VozAvuvoInterface::instance();
  addon_value__* code = nullptr;
  host.create_string(env, "-1", 2, &code);
  addon_value__* text = nullptr;
  host.create_string(env, message, length, &text);
  addon_value__* error = nullptr;
  host.create_error(env, code, text, &error);
  return error;
}

const char* CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

addon_value__* CreateErrorFromException(addon_env__* env) {
  const char* message = CurrentExceptionText();
  return CreateErrorValue(env, message, std::strlen(message));
}
