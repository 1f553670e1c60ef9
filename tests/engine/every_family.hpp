/*
 * Wires a 230 V hub into a chain of buses through a plain line, a shunt line with an earthing path
 * to ground, a closed switch and an open switch. Bus b3 takes every star and delta load, a load
 * balancer and two flexible loads. A separate 11 kV source with a delta reference feeds a Dyn11
 * transformer, whose LV bus feeds a single-phase and a centre-tapped transformer.
 */
#pragma once
// One feeder with an element of every family and every law of the flexible
// loads, for the tests that compare a computation of the Newton solver with
// another on every kind of equation.

#include <cmath>
#include <memory>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/center_transformer.hpp"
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
#include "grid.hpp"

inline std::unique_ptr<ElectricalNetwork> every_family(Grid& grid) {
  Bus* hub = grid.source(230.0);
  auto const z = impedance(1.0, true);
  std::vector<Complex> y_shunt(16, Complex(0.0, -1e-4));
  // Of the 16 entries of a 4 by 4 matrix, k * 5 picks the diagonal (0, 5, 10, 15); the other
  // twelve keep -1e-4j.
  for (int k = 0; k < 4; ++k) y_shunt[static_cast<std::size_t>(k * 5)] = Complex(1e-5, 6e-4);

  Bus* b1 = grid.bus(4, 230.0);
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  line->connect_side(*hub, same_ports(4), true);
  line->connect_side(*b1, same_ports(4), false);

  Bus* b2 = grid.bus(4, 230.0);
  auto* shunt = grid.add<ShuntLine>(4, y_shunt.data(), z.data());
  shunt->connect_side(*b1, same_ports(4), true);
  shunt->connect_side(*b2, same_ports(4), false);
  auto* ground = grid.add<Ground>();
  ground->connect(*shunt, {{0, 8}});
  ground->connect(*grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.1, 0.0)}.data()), {{0, 1}});
  b2->connect(*grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.1, 0.0)}.data()), {{3, 0}});
  ground->connect(*grid.add<Ground>(), {{0, 0}});
  // The admittance between the neutral of b2 and the ground closes the loop.
  {
    auto* earthing = grid.add<AdmittanceLoad>(2, std::vector<Complex>{Complex(0.5, 0.0)}.data());
    b2->connect(*earthing, {{3, 1}});
    ground->connect(*earthing, {{0, 0}});
  }

  Bus* b3 = grid.bus(4, 230.0);
  auto* closed = grid.add<Switch>(4);
  closed->connect_side(*b2, same_ports(4), true);
  closed->connect_side(*b3, same_ports(4), false);
  Bus* b4 = grid.bus(4, 230.0);
  auto* open = grid.add<OpenSwitch>(4);
  open->connect_side(*b3, same_ports(4), true);
  open->connect_side(*b4, same_ports(4), false);
  // b4 is reached from the rest only through the open switch, so each of its four conductors gets
  // a reference of its own.
  b4->connect(*grid.add<PotentialRef>(), {{0, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{1, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{2, 0}});
  b4->connect(*grid.add<PotentialRef>(), {{3, 0}});

  Complex const s3[3] = {Complex(800.0, 200.0), Complex(600.0, -100.0), Complex(700.0, 50.0)};
  Complex const i3[3] = {Complex(2.0, -0.5), Complex(1.5, 0.2), Complex(-1.0, 1.0)};
  Complex const y3[3] = {Complex(0.01, -0.002), Complex(0.02, 0.0), Complex(0.015, 0.001)};
  // Star loads take all four conductors; the delta versions take only conductors 0 to 2 and reuse
  // the same arrays.
  b3->connect(*grid.add<PowerLoad>(4, s3), same_ports(4));
  b3->connect(*grid.add<DeltaPowerLoad>(3, s3), same_ports(3));
  b3->connect(*grid.add<CurrentLoad>(4, i3), same_ports(4));
  b3->connect(*grid.add<DeltaCurrentLoad>(3, i3), same_ports(3));
  b3->connect(*grid.add<AdmittanceLoad>(4, y3), same_ports(4));
  b3->connect(*grid.add<DeltaAdmittanceLoad>(3, y3), same_ports(3));
  b3->connect(*grid.add<LoadBalancer>(Complex(0.02, 0.05), Complex(1e-5, -1e-4), 1.0), same_ports(4));

  // Flexible loads: every control, every projection, and parameters shared.
  Control const constant("constant", 0.0, 0.0, 0.0, 0.0, 100.0, 1e-4);
  // Each law gets zeros only for the knees it never reads: production uses u_up and u_max,
  // consumption u_min and u_down, and the constant law none.
  Control const production("p_max_u_production", 0.0, 0.0, 240.0, 250.0, 200.0, 1e-4);
  Control const consumption("p_max_u_consumption", 210.0, 215.0, 0.0, 0.0, 150.0, 1e-3);
  Control const q_u("q_u", 210.0, 220.0, 240.0, 250.0, 120.0, 2e-4);
  // Each projection appears once, all three with the same q_u law and each with its own steepness
  // and epsilon.
  FlexibleParameter* euclidean = grid.parameter(production, q_u, Projection("euclidean", 300.0, 1e-3), 2000.0);
  FlexibleParameter* keep_p = grid.parameter(consumption, q_u, Projection("keep_p", 250.0, 2e-3), 1500.0);
  FlexibleParameter* keep_q = grid.parameter(constant, q_u, Projection("keep_q", 180.0, 5e-4), 1800.0);
  // Phase 0 carries a negative active power, so the production law on the star load sees a
  // producing request.
  Complex const flexible[3] = {Complex(-1200.0, 300.0), Complex(900.0, -200.0), Complex(1000.0, 100.0)};
  b3->connect(*grid.add<FlexibleLoad>(4, flexible, std::vector<FlexibleParameter*>{euclidean, keep_p, keep_q}),
              same_ports(4));
  // The delta load takes the same parameters in rotated order, so no phase has the same parameter
  // on both flexible loads.
  b3->connect(*grid.add<DeltaFlexibleLoad>(3, flexible, std::vector<FlexibleParameter*>{keep_q, euclidean, keep_p}),
              same_ports(3));

  // Transformers: three-phase Dyn11 with a delta reference on its HV side,
  // single-phase and centre-tapped ones feeding split-phase loads.
  Bus* mv = grid.bus(3, 11000.0);
  auto const mv_voltages = phase_voltages(11000.0);
  // Three delta ports from two line-to-line voltages, V0 - V1 and V1 - V2.
  auto* mv_source = grid.add<DeltaVoltageSource>(
      3, std::vector<Complex>{mv_voltages[0] - mv_voltages[1], mv_voltages[1] - mv_voltages[2]}.data());
  mv->connect(*mv_source, same_ports(3));
  mv->connect(*grid.add<DeltaPotentialRef>(3), same_ports(3));
  Bus* lv = grid.bus(4, 230.0);
  // The ratio 230 √3 / 11000, about 0.0362, is the LV line voltage over the MV one; 11 is the
  // clock number of Dyn11.
  auto* dyn11 = grid.add<ThreePhaseTransformer>(3, 4, "D", "y", Complex(0.01, 0.03), Complex(1e-6, -2e-5),
                                                230.0 * std::sqrt(3.0) / 11000.0, 11);
  dyn11->connect_side(*mv, same_ports(3), true);
  dyn11->connect_side(*lv, same_ports(4), false);
  lv->connect(*grid.add<PotentialRef>(), {{3, 0}});
  lv->connect(*grid.add<PowerLoad>(4, s3), same_ports(4));

  Bus* single = grid.bus(2, 230.0);
  auto* single_transformer = grid.add<SingleTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5), Complex(0.5, 0.0));
  // The primary spans lv conductors 0 and 3, the latter held by the reference above; the
  // centre-tapped transformer below uses 1 and 3.
  single_transformer->connect_side(*lv, {{0, 0}, {1, 3}}, true);
  single_transformer->connect_side(*single, same_ports(2), false);
  // Conductor 1 of the secondary gets the reference, and the load spans both secondary conductors.
  single->connect(*grid.add<PotentialRef>(), {{1, 0}});
  single->connect(*grid.add<PowerLoad>(2, s3), same_ports(2));

  Bus* split = grid.bus(3, 120.0);
  auto* centre = grid.add<CenterTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5), 0.5);
  centre->connect_side(*lv, {{0, 1}, {1, 3}}, true);
  centre->connect_side(*split, same_ports(3), false);
  // Conductor 2 of the split bus holds at zero, and each half load runs from conductor 0 or 1 to
  // it.
  split->connect(*grid.add<PotentialRef>(), {{2, 0}});
  Complex const half[1] = {Complex(400.0, 100.0)};
  split->connect(*grid.add<PowerLoad>(2, half), {{0, 0}, {2, 1}});
  split->connect(*grid.add<PowerLoad>(2, half), {{1, 0}, {2, 1}});
  return grid.network();
}
