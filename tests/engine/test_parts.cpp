// Parts of a network that no solver can solve: a part whose potentials no
// reference fixes, a load that no source feeds. Every solver refuses them at
// every solve, before it moves any potential, naming an element of the part;
// the same networks made whole solve, to values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/control.hpp"
#include "elements/current_load.hpp"
#include "elements/flexible_load.hpp"
#include "elements/load_balancer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/shunt_line.hpp"
#include "elements/simplified_line.hpp"
#include "elements/single_transformer.hpp"
#include "elements/switch.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "grid.hpp"
#include "test_support.hpp"

namespace {

ComplexNear const expect_near(1e-6);

std::string no_reference(int element) {
  return "1 No potential reference fixes the potentials of the part of the network that holds element " +
         std::to_string(element) +
         ": they are defined only up to a common offset. Put a potential reference (CyPotentialRef) on a node of "
         "that part, such as the source's neutral, or a delta potential reference (CyDeltaPotentialRef) on a group "
         "without neutral; each side of a transformer needs its own. A section that no source feeds can be left out "
         "of the network, with the switch that opens it.";
}

std::string no_source(int element) {
  return "1 No voltage source feeds element " + std::to_string(element) +
         ": no chain of elements, transformers included, joins that load to a voltage source. Leave a de-energised "
         "section out of the network, with the switch that opens it; or keep an open switch (CyOpenSwitch) in front "
         "of it, connect every port of the switch's free side to a ground (CyGround) that a potential reference "
         "(CyPotentialRef) holds at 0 V, and leave out what lies behind it.";
}

std::string fixed_twice(int delta_reference, int other) {
  return "1 The delta potential reference " + std::to_string(delta_reference) +
         " fixes the level of a part of the network that element " + std::to_string(other) +
         " already fixes: its current would be a source that does not exist. A part with an earth tie (a potential "
         "reference on one of its nodes, or an element between it and one) needs no delta potential reference; "
         "leave it out, and keep one reference per part.";
}

std::string across_parts(int delta_reference, int unfixed) {
  return "1 The delta potential reference " + std::to_string(delta_reference) +
         " has ports in parts of the network that no element ties together: it fixes one common level, and leaves "
         "the part that holds element " +
         std::to_string(unfixed) + " unfixed. Give each part its own reference.";
}

std::string const unset_node =
    "2 No backward-forward method has been defined for networks with a node whose potential no element sets, such "
    "as a neutral earthed through an impedance or a floating star point";

std::string const singular_at_0 = "1 Decomposition failed, singular matrix at iteration 0. ";

std::vector<Complex> const kPhases = phase_voltages(230.0);

// Element 0 a four-wire star source at 230 V, element 1 its bus, element 2
// the reference on its neutral when asked for.
Bus* source_bus(Grid& grid, bool referenced) {
  auto* source = grid.add<VoltageSource>(4, kPhases.data());
  Bus* bus = grid.bus(4, 230.0);
  bus->connect(*source, same_ports(4));
  if (referenced) bus->connect(*grid.add<PotentialRef>(), {{3, 0}});
  return bus;
}

// A four-wire line from `from` to a new bus, which it returns.
Bus* line_to_bus(Grid& grid, Bus* from) {
  auto const z = impedance(0.05, true);
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  Bus* bus = grid.bus(4, 230.0);
  line->connect_side(*from, same_ports(4), true);
  line->connect_side(*bus, same_ports(4), false);
  return bus;
}

// Element 0 an open switch, 1 to 3 a referenced source bus on its side 1, 4
// the bus on its side 2, which it returns.
Bus* bus_behind_open_switch(Grid& grid) {
  auto* open = grid.add<OpenSwitch>(4);
  open->connect_side(*source_bus(grid, true), same_ports(4), true);
  Bus* behind = grid.bus(4, 230.0);
  open->connect_side(*behind, same_ports(4), false);
  return behind;
}

// Single-phase: element 0 an 11 kV source, 1 its bus, 2 the reference on its
// second port, 3 a transformer (k = 0.02), 4 the LV bus, 5 a 5 kW load, and 6
// the LV reference when asked for. Returns the check of the solved network.
std::function<void()> transformer_feeder(Grid& grid, bool lv_referenced) {
  Complex const u1(11000.0, 0.0);
  Complex const z2(0.02, 0.04);
  Complex const k(0.02, 0.0);
  Complex const s(5000.0, 1000.0);
  auto* source = grid.add<VoltageSource>(2, &u1);
  Complex const hv_start[2] = {u1, 0.0};
  Bus* hv = grid.add<Bus>(2, hv_start);
  hv->connect(*source, same_ports(2));
  hv->connect(*grid.add<PotentialRef>(), {{1, 0}});
  auto* transformer = grid.add<SingleTransformer>(z2, Complex(1e-6, -1e-5), k);
  Complex const lv_start[2] = {k * u1, 0.0};
  Bus* lv = grid.add<Bus>(2, lv_start);
  transformer->connect_side(*hv, same_ports(2), true);
  transformer->connect_side(*lv, same_ports(2), false);
  lv->connect(*grid.add<PowerLoad>(2, &s), same_ports(2));
  if (lv_referenced) lv->connect(*grid.add<PotentialRef>(), {{1, 0}});
  return [=] {
    // The LV winding's voltage: u2 = k u1 + z2 i2 with i2 = -conj(s / u2).
    Complex u2 = k * u1;
    for (int step = 0; step < 100; ++step) u2 = k * u1 - z2 * std::conj(s / u2);
    expect_near(lv->get_port_potential(0), u2);
    expect_near(lv->get_port_potential(1), 0.0);
  };
}

// A load of each family on a four-wire bus (three-wire for delta loads) whose
// neutral, or delta group, is fixed; element 0 the source when asked for.
struct LoadFamily {
  char const* name;
  bool delta;
  std::function<Element*(Grid&)> add;
  bool draws = true;  // at any voltage, so that it needs a source
};

std::vector<LoadFamily> load_families() {
  static Complex const values[3] = {Complex(1000.0, 200.0), Complex(2000.0, 0.0), Complex(5000.0, -500.0)};
  static Complex const admittances[3] = {Complex(0.02, -0.01), Complex(0.03, 0.0), Complex(0.01, 0.0)};
  return {
      {"PowerLoad", false, [](Grid& g) { return g.add<PowerLoad>(4, values); }},
      {"CurrentLoad", false, [](Grid& g) { return g.add<CurrentLoad>(4, admittances); }},
      {"AdmittanceLoad", false, [](Grid& g) { return g.add<AdmittanceLoad>(4, admittances); }, false},
      {"FlexibleLoad", false,
       [](Grid& g) {
         Control const constant("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0);
         FlexibleParameter* law = g.parameter(constant, constant, Projection("euclidean", 1.0, 1.0), 1e4);
         return g.add<FlexibleLoad>(4, values, std::vector<FlexibleParameter*>(3, law));
       }},
      {"LoadBalancer", false, [](Grid& g) { return g.add<LoadBalancer>(Complex(0.01, 0.05), Complex(1e-4, -1e-3), 1.0); }},
      {"DeltaPowerLoad", true, [](Grid& g) { return g.add<DeltaPowerLoad>(3, values); }},
  };
}

std::function<void()> load_on_bus(Grid& grid, LoadFamily const& family, bool with_source) {
  int const n = family.delta ? 3 : 4;
  Bus* bus = nullptr;
  if (family.delta) {
    Complex const delta[2] = {kPhases[0] - kPhases[1], kPhases[1] - kPhases[2]};
    if (with_source) {
      auto* source = grid.add<DeltaVoltageSource>(3, delta);
      bus = grid.bus(3, 230.0);
      bus->connect(*source, same_ports(3));
    } else {
      bus = grid.bus(3, 230.0);
    }
    bus->connect(*grid.add<DeltaPotentialRef>(3), same_ports(3));
  } else {
    bus = with_source ? source_bus(grid, true) : grid.bus(4, 230.0);
    if (!with_source) bus->connect(*grid.add<PotentialRef>(), {{3, 0}});
  }
  bus->connect(*family.add(grid), same_ports(n));
  // An ideal source on the bus: its potentials are the source's, the delta
  // group's summing to zero as balanced phase voltages do.
  return [=] {
    for (int k = 0; k < 3; ++k) expect_near(bus->get_port_potential(k), kPhases[static_cast<std::size_t>(k)]);
  };
}

// Element 0 a single-phase source, 1 its bus, 2 a switch, 3 the bus behind
// it, 4 a power load there, 5 the reference on the source's neutral.
std::function<void()> load_behind_switch(Grid& grid, bool closed) {
  Complex const u(230.0, 0.0);
  Complex const power(1000.0, 300.0);
  auto* source = grid.add<VoltageSource>(2, &u);
  Bus* a = grid.add<Bus>(2);
  Branch* branch = closed ? static_cast<Branch*>(grid.add<Switch>(2)) : grid.add<OpenSwitch>(2);
  Complex const start[2] = {Complex(100.0, 5.0), 0.0};
  Bus* b = grid.add<Bus>(2, start);
  a->connect(*source, same_ports(2));
  branch->connect_side(*a, same_ports(2), true);
  branch->connect_side(*b, same_ports(2), false);
  auto* load = grid.add<PowerLoad>(2, &power);
  b->connect(*load, same_ports(2));
  a->connect(*grid.add<PotentialRef>(), {{1, 0}});
  return [=] {
    expect_near(b->get_port_potential(0), u);
    expect_near(load->ports[0].current, std::conj(power / u));
  };
}

// An isolated three-wire 11 kV system: element 0 a delta source, 1 its bus,
// 2 a line, 3 the far bus, 4 a delta load there. Returns the far bus.
Bus* delta_system(Grid& grid) {
  std::vector<Complex> const phases = phase_voltages(11000.0 / std::sqrt(3.0));
  Complex const delta[2] = {phases[0] - phases[1], phases[1] - phases[2]};
  auto* source = grid.add<DeltaVoltageSource>(3, delta);
  Bus* near = grid.add<Bus>(3, phases.data());
  near->connect(*source, same_ports(3));
  std::vector<Complex> z(9, Complex(0.05, 0.15));
  for (int k = 0; k < 3; ++k) z[static_cast<std::size_t>(k * 4)] = Complex(0.3, 0.8);
  auto* line = grid.add<SimplifiedLine>(3, z.data());
  Bus* far = grid.add<Bus>(3, phases.data());
  line->connect_side(*near, same_ports(3), true);
  line->connect_side(*far, same_ports(3), false);
  Complex const powers[3] = {Complex(2e5, 5e4), Complex(1e5, 0.0), Complex(1.5e5, -2e4)};
  far->connect(*grid.add<DeltaPowerLoad>(3, powers), same_ports(3));
  return far;
}

// A fault of 50 ohm from phase a of `bus` to an earth held at 0 V: the
// admittance, then the earth, then its reference.
AdmittanceLoad* earth_fault(Grid& grid, Bus* bus) {
  Complex const y(1.0 / 50.0, 0.0);
  auto* fault = grid.add<AdmittanceLoad>(2, &y);
  auto* earth = grid.add<Ground>();
  earth->connect(*grid.add<PotentialRef>(), {{0, 0}});
  bus->connect(*fault, {{0, 0}});
  earth->connect(*fault, {{0, 1}});
  return fault;
}

// Element 0 a four-wire star source, 1 its bus (neutral unreferenced), 2 an
// earth, 3 its reference, 4 the neutral's earthing of admittance y.
AdmittanceLoad* source_earthed_through(Grid& grid, Complex y) {
  source_bus(grid, false);
  Bus* bus = static_cast<Bus*>(grid.order[1]);
  auto* earth = grid.add<Ground>();
  earth->connect(*grid.add<PotentialRef>(), {{0, 0}});
  auto* earthing = grid.add<AdmittanceLoad>(2, &y);
  bus->connect(*earthing, {{3, 0}});
  earth->connect(*earthing, {{0, 1}});
  return earthing;
}

// Element 0 a four-wire star source, 1 its bus (neutral unreferenced), 2 an
// earth, 3 its reference, 4 a cable of shunt admittances y_shunt (4 x 4) whose
// ground port is on the earth, 5 its far bus. Checks that the far bus holds
// the source's phase voltages and a neutral near 0 V (no load, balanced: no
// current to earth; the charging currents drop under 1e-3 V in the line).
std::function<void()> source_with_cable(Grid& grid, std::vector<Complex> const& y_shunt) {
  auto* source = grid.add<VoltageSource>(4, kPhases.data());
  Bus* bus = grid.bus(4, 230.0);
  bus->connect(*source, same_ports(4));
  auto* earth = grid.add<Ground>();
  earth->connect(*grid.add<PotentialRef>(), {{0, 0}});
  auto const z = impedance(0.05, true);
  auto* cable = grid.add<ShuntLine>(4, y_shunt.data(), z.data());
  Bus* far = grid.bus(4, 230.0);
  cable->connect_side(*bus, same_ports(4), true);
  cable->connect_side(*far, same_ports(4), false);
  earth->connect(*cable, {{0, 8}});
  return [=] {
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(std::abs(far->get_port_potential(k) - kPhases[static_cast<std::size_t>(k)]), 1e-3);
    }
    EXPECT_LT(std::abs(far->get_port_potential(3)), 1e-3);
  };
}

std::vector<Complex> diagonal_shunt(Complex y) {
  std::vector<Complex> out(16, Complex(0.0, 0.0));
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k * 5)] = y;
  return out;
}

// Element 0 a four-wire source, 1 its bus, 2 its reference, 3 a closed switch
// of five conductors whose fifth joins a spare bus port on each side (4 and
// 5, the bus behind), held at 0 V on side 1 when asked for.
std::function<void()> switch_with_spare_conductor(Grid& grid, bool spare_earthed) {
  Bus* bus = source_bus(grid, true);
  auto* closed = grid.add<Switch>(5);
  Bus* spare_near = grid.bus(1, 0.0);
  Bus* behind = grid.bus(5, 230.0);
  closed->connect_side(*bus, same_ports(4), true);
  closed->connect_side(*spare_near, {{4, 0}}, true);
  closed->connect_side(*behind, same_ports(5), false);
  if (spare_earthed) spare_near->connect(*grid.add<PotentialRef>(), {{0, 0}});
  return [=] {
    for (int k = 0; k < 3; ++k) expect_near(behind->get_port_potential(k), kPhases[static_cast<std::size_t>(k)]);
  };
}

struct Case {
  std::string name;
  // Builds the network into the grid; returns the check of a solved network.
  std::function<std::function<void()>(Grid&)> build;
  std::string refusal;  // empty: the network solves
  std::vector<SolverKind> solvers;
  double tolerance = 1e-9;  // of the solve
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      // A source, a line and a load, with no reference anywhere.
      {"NoReference",
       [](Grid& g) {
         Bus* far = line_to_bus(g, source_bus(g, false));
         Complex const s(5000.0, 0.0);
         far->connect(*g.add<PowerLoad>(2, &s), {{0, 0}, {3, 1}});
         return std::function<void()>();
       },
       no_reference(0), all_solvers()},
      {"SourceNeutralReferenced",
       [](Grid& g) {
         Bus* bus = source_bus(g, true);
         Bus* far = line_to_bus(g, bus);
         Complex const s(5000.0, 0.0);
         far->connect(*g.add<PowerLoad>(2, &s), {{0, 0}, {3, 1}});
         return std::function<void()>([=] {
           for (int k = 0; k < 3; ++k) expect_near(bus->get_port_potential(k), kPhases[static_cast<std::size_t>(k)]);
         });
       },
       "", all_solvers()},
      // Each winding of a transformer is a part of its own.
      {"TransformerLvSideWithoutReference", [](Grid& g) { return transformer_feeder(g, false); }, no_reference(3),
       all_solvers()},
      {"TransformerLvSideReferenced", [](Grid& g) { return transformer_feeder(g, true); }, "", all_solvers()},
      {"ThreePhaseTransformerLvSideWithoutReference",
       [](Grid& g) {
         Complex const delta[2] = {kPhases[0] - kPhases[1], kPhases[1] - kPhases[2]};
         auto* source = g.add<DeltaVoltageSource>(3, delta);
         Bus* hv = g.bus(3, 230.0);
         hv->connect(*source, same_ports(3));
         hv->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         auto* transformer = g.add<ThreePhaseTransformer>(3, 4, "D", "y", Complex(0.01, 0.04), Complex(1e-6, -1e-5),
                                                          0.5, 11);
         Bus* lv = g.bus(4, 115.0);
         transformer->connect_side(*hv, same_ports(3), true);
         transformer->connect_side(*lv, same_ports(4), false);
         lv->connect(*g.add<PowerLoad>(4, kPhases.data()), same_ports(4));
         return std::function<void()>();
       },
       no_reference(3), newton_solvers()},
      // A load behind an open switch, with nothing else there; through a
      // closed switch it is fed and takes the source's voltage.
      {"LoadBehindAnOpenSwitch", [](Grid& g) { return load_behind_switch(g, false); }, no_source(4), all_solvers()},
      {"LoadBehindAClosedSwitch", [](Grid& g) { return load_behind_switch(g, true); }, "", all_solvers()},
      // Behind an open switch, a line whose neutral conductor alone is held:
      // a series impedance ties each conductor to itself only, so its phase
      // conductors float.
      {"FloatingPhaseConductors",
       [](Grid& g) {
         Bus* behind = bus_behind_open_switch(g);
         line_to_bus(g, behind)->connect(*g.add<PotentialRef>(), {{3, 0}});
         return std::function<void()>();
       },
       no_reference(5), all_solvers()},
      // Behind an open switch, a cable whose shunt admittances tie every
      // conductor to its earthed ground port, and no load: de-energised, at
      // 0 V (the sweep has no step that sets its far end from nothing).
      {"SourcelessCableWithoutLoadIsAtZero",
       [](Grid& g) {
         Bus* behind = bus_behind_open_switch(g);
         std::vector<Complex> y_shunt(16, Complex(0.0, 0.0));
         for (int k = 0; k < 4; ++k) y_shunt[static_cast<std::size_t>(k * 5)] = Complex(0.0, 1e-4);
         auto const z = impedance(0.05, true);
         auto* cable = g.add<ShuntLine>(4, y_shunt.data(), z.data());
         Bus* far = g.bus(4, 230.0);
         cable->connect_side(*behind, same_ports(4), true);
         cable->connect_side(*far, same_ports(4), false);
         auto* earth = g.add<Ground>();
         earth->connect(*g.add<PotentialRef>(), {{0, 0}});
         earth->connect(*cable, {{0, 8}});
         // Within the solve's tolerance on currents over the shunt admittances.
         return std::function<void()>([=] {
           for (int k = 0; k < 4; ++k) {
             EXPECT_LT(std::abs(behind->get_port_potential(k)), 1e-5);
             EXPECT_LT(std::abs(far->get_port_potential(k)), 1e-5);
           }
         });
       },
       "", newton_solvers()},
      // A bus that nothing connects is left out of the check, which still
      // judges the rest of the network.
      {"UnconnectedBusBesideAPartWithoutReference",
       [](Grid& g) {
         Bus* far = line_to_bus(g, source_bus(g, false));
         Complex const s(5000.0, 0.0);
         far->connect(*g.add<PowerLoad>(2, &s), {{0, 0}, {3, 1}});
         g.bus(1, 230.0);
         return std::function<void()>();
       },
       no_reference(0), all_solvers()},
      {"UnconnectedBusBesideALoadWithoutSource",
       [](Grid& g) {
         load_behind_switch(g, false);
         g.bus(1, 230.0);
         return std::function<void()>();
       },
       no_source(4), all_solvers()},
      // Beside a sound network, its empty Jacobian column is the
      // factorisation's to refuse; the sweep leaves the bus as it is.
      {"UnconnectedBusLeftToTheFactorisation",
       [](Grid& g) {
         Bus* far = line_to_bus(g, source_bus(g, true));
         Complex const s(5000.0, 0.0);
         far->connect(*g.add<PowerLoad>(2, &s), {{0, 0}, {3, 1}});
         g.bus(1, 230.0);
         return std::function<void()>();
       },
       singular_at_0, newton_solvers()},
      // A closed switch ties each conductor's two ends, not its conductors
      // together: its fifth conductor, between two spare bus ports, floats.
      {"SpareSwitchConductorFloats", [](Grid& g) { return switch_with_spare_conductor(g, false); }, no_reference(3),
       all_solvers()},
      {"SpareSwitchConductorEarthed", [](Grid& g) { return switch_with_spare_conductor(g, true); }, "",
       newton_solvers()},
      // Ties follow the values: an admittance of exactly zero ties nothing.
      {"NeutralEarthedThroughZeroAdmittance",
       [](Grid& g) {
         source_earthed_through(g, 0.0);
         return std::function<void()>();
       },
       no_reference(0), all_solvers()},
      {"NeutralEarthedThroughOneNanosiemens",
       [](Grid& g) {
         source_earthed_through(g, 1e-9);
         Bus* bus = static_cast<Bus*>(g.order[1]);
         return std::function<void()>([=] {
           // No current flows to earth: the neutral is at 0 V.
           expect_near(bus->get_port_potential(3), 0.0);
           expect_near(bus->get_port_potential(0), kPhases[0]);
         });
       },
       "", newton_solvers()},
      {"ShuntLineWithoutShuntAdmittanceIsNoEarthTie",
       [](Grid& g) {
         source_with_cable(g, diagonal_shunt(0.0));
         return std::function<void()>();
       },
       no_reference(0), newton_solvers()},
      {"ShuntLineWithShuntAdmittanceIsAnEarthTie",
       [](Grid& g) { return source_with_cable(g, diagonal_shunt(Complex(0.0, 1e-4))); }, "", newton_solvers()},
      // Shunt admittances only between conductors (rows summing to zero) tie
      // the conductors together, not to the ground port.
      {"ShuntLineOfMutualAdmittancesOnlyIsNoEarthTie",
       [](Grid& g) {
         double const b = std::ldexp(1.0, -30);  // sums of powers of two: rows sum to exactly zero
         std::vector<Complex> y(16, Complex(0.0, -b));
         for (int k = 0; k < 4; ++k) y[static_cast<std::size_t>(k * 5)] = Complex(0.0, 3.0 * b);
         source_with_cable(g, y);
         return std::function<void()>();
       },
       no_reference(0), newton_solvers()},
      // A spare conductor whose only tie is its shunt admittance to phase a
      // (rows summing to zero: no tie to the ground port): tied to phase a, at
      // its potential, as no current flows.
      {"ShuntLineTiesASpareConductorThroughItsMutualAdmittance",
       [](Grid& g) {
         Bus* bus = source_bus(g, true);
         double const b = std::ldexp(1.0, -10);
         Complex const y[4] = {Complex(0.0, b), Complex(0.0, -b), Complex(0.0, -b), Complex(0.0, b)};
         Complex const z[4] = {Complex(0.1, 0.2), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(0.1, 0.2)};
         auto* cable = g.add<ShuntLine>(2, y, z);
         Bus* spare_near = g.bus(1, 0.0);
         Bus* far = g.bus(2, 0.0);
         auto* earth = g.add<Ground>();
         earth->connect(*g.add<PotentialRef>(), {{0, 0}});
         cable->connect_side(*bus, {{0, 0}}, true);
         cable->connect_side(*spare_near, {{1, 0}}, true);
         cable->connect_side(*far, {{0, 0}, {1, 1}}, false);
         earth->connect(*cable, {{0, 4}});
         return std::function<void()>([=] {
           expect_near(spare_near->get_port_potential(0), kPhases[0]);
           expect_near(far->get_port_potential(1), kPhases[0]);
         });
       },
       "", newton_solvers()},
      // A part is fixed once: a delta potential reference where an earth
      // fault already fixes the part, a second delta reference, one across
      // two parts, one with a port on a reference node.
      {"DeltaReferenceOnAnEarthedPart",
       [](Grid& g) {
         Bus* far = delta_system(g);
         earth_fault(g, far);
         far->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         return std::function<void()>();
       },
       fixed_twice(8, 5), all_solvers()},
      {"EarthFaultAloneFixesTheIsolatedSystem",
       [](Grid& g) {
         Bus* far = delta_system(g);
         AdmittanceLoad* fault = earth_fault(g, far);
         return std::function<void()>([=] {
           // Nothing else touches earth: no fault current, phase a at 0 V.
           EXPECT_LT(std::abs(fault->ports[0].current), 1e-6);
           EXPECT_LT(std::abs(far->get_port_potential(0)), 1e-6);
         });
       },
       "", newton_solvers()},
      {"DeltaReferencesAtBothEnds",
       [](Grid& g) {
         Bus* far = delta_system(g);
         static_cast<Bus*>(g.order[1])->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         far->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         return std::function<void()>();
       },
       fixed_twice(6, 5), all_solvers()},
      {"DeltaReferenceAtOneEnd",
       [](Grid& g) {
         delta_system(g);
         Bus* near = static_cast<Bus*>(g.order[1]);
         near->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         return std::function<void()>([=] {
           Complex sum(0.0, 0.0);
           for (int k = 0; k < 3; ++k) sum += near->get_port_potential(k);
           expect_near(sum, 0.0);
         });
       },
       "", all_solvers()},
      {"DeltaReferenceAcrossTwoSystems",
       [](Grid& g) {
         delta_system(g);
         delta_system(g);
         auto* both = g.add<DeltaPotentialRef>(6);
         static_cast<Bus*>(g.order[1])->connect(*both, {{0, 0}, {1, 1}, {2, 2}});
         static_cast<Bus*>(g.order[6])->connect(*both, {{0, 3}, {1, 4}, {2, 5}});
         return std::function<void()>();
       },
       across_parts(10, 5), all_solvers()},
      {"DeltaReferenceOnEachSystem",
       [](Grid& g) {
         delta_system(g);
         delta_system(g);
         for (std::size_t bus : {1, 6}) {
           static_cast<Bus*>(g.order[bus])->connect(*g.add<DeltaPotentialRef>(3), same_ports(3));
         }
         return std::function<void()>();
       },
       "", all_solvers()},
      {"DeltaReferenceOnAReferenceNode",
       [](Grid& g) {
         Bus* bus = source_bus(g, true);
         bus->connect(*g.add<DeltaPotentialRef>(4), same_ports(4));
         return std::function<void()>();
       },
       fixed_twice(3, 2), all_solvers()},
      // A section that no source feeds, of lines and admittances only, earthed:
      // linear and passive, at 0 V.
      {"SourcelessEarthedSectionIsAtZero",
       [](Grid& g) {
         Bus* behind = bus_behind_open_switch(g);
         Bus* far = line_to_bus(g, behind);
         Complex const y[3] = {Complex(0.0, 1e-3), Complex(0.0, 1e-3), Complex(0.0, 1e-3)};
         far->connect(*g.add<AdmittanceLoad>(4, y), same_ports(4));  // a capacitor bank
         auto* earth = g.add<Ground>();
         earth->connect(*g.add<PotentialRef>(), {{0, 0}});
         Complex const electrode(0.1, 0.0);
         for (Bus* bus : {behind, far}) {
           auto* earthing = g.add<AdmittanceLoad>(2, &electrode);
           bus->connect(*earthing, {{3, 0}});
           earth->connect(*earthing, {{0, 1}});
         }
         return std::function<void()>([=] {
           for (int k = 0; k < 4; ++k) {
             EXPECT_LT(std::abs(behind->get_port_potential(k)), 1e-9);
             EXPECT_LT(std::abs(far->get_port_potential(k)), 1e-9);
           }
         });
       },
       "", newton_solvers(), 1e-12},
      // The refusals' advice for a de-energised section, which every solver
      // solves: leave it out with its switch, or earth the switch's free side.
      {"DeEnergisedSectionLeftOutWithItsSwitch",
       [](Grid& g) {
         Bus* bus = source_bus(g, true);
         line_to_bus(g, bus);
         return std::function<void()>();
       },
       "", all_solvers()},
      {"OpenSwitchWithAnEarthedFreeSide",
       [](Grid& g) {
         Bus* bus = source_bus(g, true);
         auto* open = g.add<OpenSwitch>(4);
         auto* earth = g.add<Ground>();
         earth->connect(*g.add<PotentialRef>(), {{0, 0}});
         open->connect_side(*bus, same_ports(4), true);
         open->connect_side(*earth, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, false);
         return std::function<void()>([=] {
           for (int k = 0; k < 3; ++k) expect_near(bus->get_port_potential(k), kPhases[static_cast<std::size_t>(k)]);
         });
       },
       "", all_solvers()},
  };
  for (LoadFamily const& family : load_families()) {
    // The bus, its reference, then the load.
    out.push_back({std::string(family.name) + "WithoutSource",
                   [family](Grid& g) {
                     load_on_bus(g, family, false);
                     return std::function<void()>();
                   },
                   no_source(2), all_solvers()});
    if (!family.draws) {
      // Its current vanishes with its voltage: on its own it is at 0 V, a
      // state the sweep cannot reach (no forward step sets the phases).
      out.back() = {std::string(family.name) + "WithoutSourceIsAtZero",
                    [family](Grid& g) {
                      load_on_bus(g, family, false);
                      Bus* bus = static_cast<Bus*>(g.order[0]);
                      return std::function<void()>([=] {
                        for (int k = 0; k < 4; ++k) EXPECT_LT(std::abs(bus->get_port_potential(k)), 1e-9);
                      });
                    },
                    "", newton_solvers()};
      out.push_back({std::string(family.name) + "WithoutSourceIsNotSwept",
                     [family](Grid& g) {
                       load_on_bus(g, family, false);
                       return std::function<void()>();
                     },
                     unset_node + " (port 0 of element 0).", {kBackwardForward}});
    }
    out.push_back({std::string(family.name) + "WithSource", [family](Grid& g) { return load_on_bus(g, family, true); },
                   "", all_solvers()});
  }
  return out;
}

TEST(Parts, RefusedBeforeAnyIterationAndControlsSolve) {
  for (Case const& c : cases()) {
    for (SolverKind const& kind : c.solvers) {
      SCOPED_TRACE(c.name + " " + kind.name);
      Grid grid;
      std::function<void()> const check = c.build(grid);
      auto network = grid.network();
      auto solver = kind.make(network.get());
      Eigen::VectorXd const start = solver->variables;
      if (c.refusal.empty()) {
        auto const [iterations, error] = solver->solve_load_flow(50, c.tolerance);
        EXPECT_LE(error, c.tolerance);
        if (check) check();
        continue;
      }
      // Refused again at the next solve, and nothing moved.
      for (int call = 0; call < 2; ++call) expect_runtime_error([&] { solver->solve_load_flow(50, 1e-9); }, c.refusal);
      EXPECT_EQ(solver->variables, start);
      // The solver was built: its residuals can still be read.
      if (auto* newton = dynamic_cast<AbstractNewton*>(solver.get())) {
        EXPECT_EQ(newton->forward().size(), start.size());
      }
    }
  }
}

}  // namespace

namespace {

// The verdict follows updates that move an admittance to or from zero, and
// only those: between solves of one solver, the neutral's earthing and a
// cable's shunt admittances set to zero and back.
TEST(Parts, TiesFollowTheUpdatesOfTheirAdmittances) {
  for (SolverKind const& kind : newton_solvers()) {
    SCOPED_TRACE(kind.name);
    Grid grid;
    AdmittanceLoad* earthing = source_earthed_through(grid, 1e-9);
    auto network = grid.network();
    auto solver = kind.make(network.get());
    auto const solves = [&] { EXPECT_LE(solver->solve_load_flow(50, 1e-9).second, 1e-9); };
    solves();
    for (Complex const y : {Complex(0.0, 0.0), Complex(2e-9, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0)}) {
      earthing->update_admittances(&y);
      if (y == 0.0) {
        expect_runtime_error([&] { solver->solve_load_flow(50, 1e-9); }, no_reference(0));
      } else {
        solves();
      }
    }
    Complex const back(1e-3, 0.0);
    earthing->update_admittances(&back);
    solves();
  }
  for (SolverKind const& kind : newton_solvers()) {
    SCOPED_TRACE(kind.name);
    Grid grid;
    source_with_cable(grid, diagonal_shunt(Complex(0.0, 1e-4)));
    auto* cable = static_cast<ShuntLine*>(grid.order[4]);
    auto network = grid.network();
    auto solver = kind.make(network.get());
    auto const z = impedance(0.05, true);
    EXPECT_LE(solver->solve_load_flow(50, 1e-9).second, 1e-9);
    cable->update_line_parameters(diagonal_shunt(0.0).data(), z.data());
    expect_runtime_error([&] { solver->solve_load_flow(50, 1e-9); }, no_reference(0));
    cable->update_line_parameters(diagonal_shunt(Complex(0.0, 2e-4)).data(), z.data());
    EXPECT_LE(solver->solve_load_flow(50, 1e-9).second, 1e-9);
  }
}

}  // namespace
