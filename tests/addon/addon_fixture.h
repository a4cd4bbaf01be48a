// Shared set-up of the host interface layer's tests: a stand-in host whose table is the module's
// copy, a check at teardown that the host saw no breach, and a reader of thrown C strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addon/vozavuvo_interface.h"
#include "host/standin_host.h"

class AddonTest : public ::testing::Test {
 protected:
  AddonTest() { VozAvuvoInterface::instance() = host.apis(); }
  void TearDown() override { EXPECT_EQ(host.violations(), std::vector<std::string>()); }

  addon_env__* env() const { return host.env(); }

  standin::Host host;
};

inline const std::string kNothingThrown = "<nothing thrown>";

// The text of the bare C string that `action` throws, or kNothingThrown when it throws none.
template <typename Action>
std::string ThrownText(Action&& action) {
  try {
    action();
  } catch (const char* text) {
    return text;
  }
  return kNothingThrown;
}
