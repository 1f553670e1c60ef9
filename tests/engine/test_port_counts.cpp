// Port counts that no element can have: negative counts, and branches whose
// total of ports does not fit an int, are refused before any arithmetic on
// them (n - 1 or n1 + n2 would overflow for the extreme ints).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/current_load.hpp"
#include "elements/flexible_load.hpp"
#include "elements/power_load.hpp"
#include "elements/shunt_line.hpp"
#include "elements/simplified_line.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "test_support.hpp"

namespace {

struct Maker {
  std::string name;
  std::function<void(int)> make;
};

Complex const kValues[4] = {Complex(1.0, 0.0), Complex(1.0, 0.0), Complex(1.0, 0.0), Complex(1.0, 0.0)};

std::vector<Maker> makers() {
  return {
      {"PowerLoad", [](int n) { PowerLoad(n, kValues); }},
      {"DeltaPowerLoad", [](int n) { DeltaPowerLoad(n, kValues); }},
      {"CurrentLoad", [](int n) { CurrentLoad(n, kValues); }},
      {"DeltaCurrentLoad", [](int n) { DeltaCurrentLoad(n, kValues); }},
      {"AdmittanceLoad", [](int n) { AdmittanceLoad(n, kValues); }},
      {"DeltaAdmittanceLoad", [](int n) { DeltaAdmittanceLoad(n, kValues); }},
      {"FlexibleLoad", [](int n) { FlexibleLoad(n, kValues, {}); }},
      {"DeltaFlexibleLoad", [](int n) { DeltaFlexibleLoad(n, kValues, {}); }},
      {"VoltageSource", [](int n) { VoltageSource(n, kValues); }},
      {"DeltaVoltageSource", [](int n) { DeltaVoltageSource(n, kValues); }},
      {"Switch", [](int n) { Switch{n}; }},
      {"OpenSwitch", [](int n) { OpenSwitch{n}; }},
      {"SimplifiedLine", [](int n) { SimplifiedLine(n, kValues); }},
      {"ShuntLine", [](int n) { ShuntLine(n, kValues, kValues); }},
  };
}

// Expects `make(n)` to throw std::invalid_argument with exactly this text.
void expect_refused(Maker const& maker, int n, std::string const& message) {
  try {
    maker.make(n);
    ADD_FAILURE() << maker.name << "(" << n << "): no exception";
  } catch (std::invalid_argument const& error) {
    EXPECT_EQ(std::string(error.what()), message) << maker.name << "(" << n << ")";
  } catch (std::exception const& error) {
    ADD_FAILURE() << maker.name << "(" << n << "): " << error.what();
  }
}

}  // namespace

TEST(PortCounts, NegativeCountsAreRefused) {
  for (Maker const& maker : makers()) {
    for (int n : {-1, -7, std::numeric_limits<int>::min()}) {
      expect_refused(maker, n, "A count of ports cannot be negative: " + std::to_string(n) + " given");
    }
  }
}

// n conductors on each side, and the shunt line's ground port: 2^30
// conductors make 2^31 ports, one more than an int holds.
TEST(PortCounts, BranchTotalsBeyondAnIntAreRefused) {
  int const n = 1 << 30;
  std::string const both = std::to_string(n) + " + " + std::to_string(n);
  for (Maker const& maker : makers()) {
    if (maker.name == "Switch" || maker.name == "OpenSwitch" || maker.name == "SimplifiedLine") {
      expect_refused(maker, n, "A branch of " + both + " + 0 ports has more ports than an int holds");
    } else if (maker.name == "ShuntLine") {
      expect_refused(maker, n, "A branch of " + both + " + 1 ports has more ports than an int holds");
      int const half = std::numeric_limits<int>::max() / 2;
      expect_refused(maker, half + 1,
                     "A branch of " + std::to_string(half + 1) + " + " + std::to_string(half + 1) +
                         " + 1 ports has more ports than an int holds");
    }
  }
}

// Counts of 0 keep their meaning: no port for a delta load, a source or a
// branch of no conductor is refused by its own rule, and so is a star load
// without its neutral.
TEST(PortCounts, ZeroIsNotNegative) {
  EXPECT_NO_THROW(DeltaPowerLoad(0, kValues));
  EXPECT_NO_THROW(Switch{0});
  std::string const star = "A star load needs at least one port (n >= 1): its n - 1 phases, then the neutral.";
  std::string const source = "A voltage source needs at least one port (n >= 1): it holds n - 1 voltages between its n ports.";
  for (Maker const& maker : makers()) {
    if (maker.name == "PowerLoad" || maker.name == "CurrentLoad" || maker.name == "AdmittanceLoad" ||
        maker.name == "FlexibleLoad") {
      expect_refused(maker, 0, star);
    } else if (maker.name == "VoltageSource" || maker.name == "DeltaVoltageSource") {
      expect_refused(maker, 0, source);
    }
  }
  EXPECT_EQ(message_of([] { SimplifiedLine(0, kValues); }), "A line needs at least one conductor.");
}
