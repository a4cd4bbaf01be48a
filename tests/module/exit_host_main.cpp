// A host that ends its addons from an atexit handler registered before it loaded them, so the
// handler runs after the module's static destructors. Usage: module_exit_host <module path>.
// Exits 0 when initialisation worked and the late termination did no harm.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "host/standin_host.h"

namespace {

std::unique_ptr<standin::Host> gHost;
std::unique_ptr<standin::Module> gModule;

void terminateAtExit() {
  const standin::CallOutcome outcome = gModule->terminate(*gHost);
  const bool clean = !outcome.threw && gHost->violations().empty();
  if (!clean) std::fprintf(stderr, "late termination: %s\n", outcome.thrownMessage.c_str());
  gHost.reset();  // finalises the job still queued with the host
  gModule.reset();
  if (!clean) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module path>\n", argv[0]);
    return 2;
  }
  std::atexit(terminateAtExit);
  try {
    gHost = std::make_unique<standin::Host>();
    gModule = std::make_unique<standin::Module>(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  const standin::CallOutcome init = gModule->init(*gHost);
  addon_value__* decodeAsync = init.result ? gHost->get(init.result, "decodeAsync") : nullptr;
  if (decodeAsync == nullptr) return 3;
  // Starts the pool's workers; the file's absence only makes the decode quick.
  std::vector<addon_value__*> args = {gHost->string("/no/such/file.wav")};
  for (double number : {0.0, -1.0, 0.0, 1.0, 0.0}) args.push_back(gHost->number(number));
  if (gHost->call(decodeAsync, args).result == nullptr) return 4;
  return 0;  // the module's statics go first, then terminateAtExit
}
