// Module: loads a module as the plugin host does (dlopen, then the two exported entry points)
// and runs its initialisation and termination as calls from script.
#include <dlfcn.h>

#include <stdexcept>

#include "host/standin_host.h"

namespace standin {
namespace {

std::string lastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dlopen failure";
}

}  // namespace

// RTLD_NODELETE keeps the code mapped after dlclose: a Host that outlives its Module still
// finalises the module's queued requests at its end, and those finalisers live in the module.
Module::Module(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + lastDlError());
  for (const char* entry : {"uxp_addon_init", "uxp_addon_terminate"}) {
    if (symbol(entry) == nullptr) {
      std::string error = lastDlError();
      dlclose(handle_);
      throw std::runtime_error(path + ": " + error);
    }
  }
}

Module::~Module() { dlclose(handle_); }

CallOutcome Module::init(Host& host) { return init(host, host.object()); }

CallOutcome Module::init(Host& host, addon_value__* exports) {
  auto entry = reinterpret_cast<uxp_addon_init_fn>(symbol("uxp_addon_init"));
  return host.callNative("uxp_addon_init",
                         [&] { return entry(host.env(), exports, &host.apis()); });
}

CallOutcome Module::terminate(Host& host) {
  auto entry = reinterpret_cast<uxp_addon_terminate_fn>(symbol("uxp_addon_terminate"));
  return host.callNative("uxp_addon_terminate", [&]() -> addon_value__* {
    entry(host.env());
    return nullptr;
  });
}

void* Module::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace standin
