// The linear solver against KLU on the Jacobians of random feeders built to
// have nearly singular diagonal blocks in a well-conditioned whole: closed
// switches feeding sections without a reference of their own, capacitor
// banks tuned against their lines so that a bus's own admittance nearly
// cancels, delta loads, transformers of several vector groups, lines from
// 10^-3.5 to 1 ohm, and meshes that fill in. Seeded: every run sees the same
// feeders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "elements/admittance_load.hpp"
#include "elements/current_load.hpp"
#include "elements/switch.hpp"
#include "elements/three_phase_transformer.hpp"
#include "grid.hpp"
#include "jacobian_checks.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/linear_solver.hpp"
#include "solvers/newton.hpp"

namespace {

struct Winding {
  char const* hv;
  char const* lv;
  int clock;
};
Winding const windings[] = {{"D", "y", 11}, {"Y", "y", 0}, {"D", "z", 0}, {"Y", "z", 11}, {"Y", "d", 1}, {"D", "d", 0}};

class RandomFeeder {
 public:
  explicit RandomFeeder(unsigned seed) : random_(seed) {}

  std::unique_ptr<ElectricalNetwork> build(Grid& grid) {
    buses_.push_back({grid.source(230.0), 0, {}});
    int const count = pick(12, 36);
    for (int b = 0; b < count; ++b) {
      auto const parent = static_cast<std::size_t>(pick(0, static_cast<int>(buses_.size()) - 1));
      auto const self = buses_.size();
      buses_.push_back({grid.bus(4, 230.0), buses_[parent].zone, {}});
      Bus& bus = *buses_[self].bus;
      double const roll = uniform(0.0, 1.0);
      bool referenced = false;
      if (roll < 0.15) {
        auto* closed = grid.add<Switch>(4);
        closed->connect_side(*buses_[parent].bus, same_ports(4), true);
        closed->connect_side(bus, same_ports(4), false);
      } else if (roll < 0.22) {
        transformer(grid, *buses_[parent].bus, bus);
        buses_[self].zone = ++zones_;
        referenced = true;
      } else {
        line(grid, parent, self);
      }
      if (roll < 0.22) buses_[parent].only_lines = buses_[self].only_lines = false;
      // Earthing at a bus behind a switch would leave the switch's neutral
      // current between two earths undetermined.
      if (!referenced && roll >= 0.15 && uniform(0.0, 1.0) < 0.3) bus.connect(*grid.add<PotentialRef>(), {{3, 0}});
      loads(grid, bus);
    }
    // Loops between buses of one zone: fill.
    for (int m = pick(0, 3); m > 0; --m) {
      auto const a = static_cast<std::size_t>(pick(0, static_cast<int>(buses_.size()) - 1));
      auto const b = static_cast<std::size_t>(pick(0, static_cast<int>(buses_.size()) - 1));
      if (a != b && buses_[a].zone == buses_[b].zone) line(grid, a, b);
    }
    // Banks tuned against the lines of their bus: its own admittance between
    // phases nearly cancels.
    for (auto& entry : buses_) {
      if (!entry.only_lines || entry.lines.empty() || uniform(0.0, 1.0) > 0.2) continue;
      Complex sum(0.0, 0.0);
      for (Complex const y : entry.lines) sum += y;
      Complex const bank = -sum * (1.0 + std::pow(10.0, uniform(-12.0, -2.0))) / 3.0;
      Complex const banks[3] = {bank, bank, bank};
      entry.bus->connect(*grid.add<DeltaAdmittanceLoad>(3, banks), same_ports(3));
    }
    return grid.network();
  }

 private:
  struct Entry {
    Bus* bus;
    int zone;
    std::vector<Complex> lines;  // the differential admittances of its lines
    bool only_lines = true;
  };

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // A line of self impedance z_s and mutual z_m (its differential modes see z_s - z_m).
  void line(Grid& grid, std::size_t a, std::size_t b) {
    double const size = std::pow(10.0, uniform(-3.5, 0.0));
    Complex const self = size * Complex(uniform(0.1, 1.0), uniform(0.1, 1.0));
    Complex const mutual = uniform(0.0, 1.0) < 0.5 ? Complex(0.0, 0.0) : 0.3 * size * Complex(0.05, uniform(0.1, 0.5));
    std::vector<Complex> z(16, mutual);
    for (int k = 0; k < 4; ++k) z[static_cast<std::size_t>(k * 5)] = self;
    auto* element = grid.add<SimplifiedLine>(4, z.data());
    element->connect_side(*buses_[a].bus, same_ports(4), true);
    element->connect_side(*buses_[b].bus, same_ports(4), false);
    Complex const y = 1.0 / (self - mutual);
    buses_[a].lines.push_back(y);
    buses_[b].lines.push_back(y);
  }

  void transformer(Grid& grid, Bus& hv, Bus& lv) {
    Winding const& w = windings[pick(0, 5)];
    int const n_hv = w.hv[0] == 'D' ? 3 : 4;
    int const n_lv = w.lv[0] == 'd' ? 3 : 4;
    auto* element = grid.add<ThreePhaseTransformer>(n_hv, n_lv, w.hv, w.lv, Complex(0.002, 0.01),
                                                    Complex(1e-6, -1e-5), 1.0, w.clock);
    element->connect_side(hv, same_ports(n_hv), true);
    element->connect_side(lv, same_ports(n_lv), false);
    lv.connect(*grid.add<PotentialRef>(), {{3, 0}});
    if (n_lv == 3) lv.connect(*grid.add<DeltaPotentialRef>(3), same_ports(3));
  }

  void loads(Grid& grid, Bus& bus) {
    Complex const powers[3] = {Complex(uniform(0.0, 5e3), uniform(-1e3, 1e3)), Complex(uniform(0.0, 5e3), 0.0),
                               Complex(uniform(0.0, 5e3), uniform(-1e3, 1e3))};
    Complex const currents[3] = {Complex(uniform(1.0, 20.0), 0.0), Complex(uniform(1.0, 20.0), 2.0),
                                 Complex(uniform(1.0, 20.0), -1.0)};
    Complex const admittances[3] = {Complex(uniform(0.0, 0.1), 0.0), Complex(uniform(0.0, 0.1), 0.01),
                                    Complex(uniform(0.0, 0.1), -0.01)};
    double const roll = uniform(0.0, 1.0);
    bool const delta = uniform(0.0, 1.0) < 0.3;
    int const n = delta ? 3 : 4;
    if (roll < 0.2) {
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaPowerLoad>(3, powers))
                        : static_cast<Element&>(*grid.add<PowerLoad>(4, powers)),
                  same_ports(n));
    } else if (roll < 0.35) {
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaCurrentLoad>(3, currents))
                        : static_cast<Element&>(*grid.add<CurrentLoad>(4, currents)),
                  same_ports(n));
    } else if (roll < 0.5) {
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaAdmittanceLoad>(3, admittances))
                        : static_cast<Element&>(*grid.add<AdmittanceLoad>(4, admittances)),
                  same_ports(n));
    }
  }

  std::mt19937 random_;
  std::vector<Entry> buses_;
  int zones_ = 0;
};

// A matrix as Newton gives it, its entries all varying or none.
JacobianMatrix matrix_of(Eigen::SparseMatrix<double> const& values, bool varying) {
  static std::vector<std::int32_t> const none;
  JacobianMatrix matrix;
  matrix.values() = values;
  matrix.set_structure(varying ? nullptr : &none);
  matrix.written(JacobianMatrix::Writer::plan, true);
  return matrix;
}

}  // namespace

TEST(BlockDifferential, RandomFeedersWithNearlySingularBlocksSolveLikeKlu) {
  int compared = 0;
  int untrusted = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    Grid grid;
    RandomFeeder feeder(seed);
    auto network = feeder.build(grid);
    Newton solver(network.get(), false);
    Eigen::SparseMatrix<double> const jacobian = solver.compute_jacobian();
    Eigen::MatrixXd const dense(jacobian);
    Eigen::BDCSVD<Eigen::MatrixXd> const svd(dense);
    double const condition = svd.singularValues()(0) / svd.singularValues()(svd.singularValues().size() - 1);
    if (!(condition < 1e10)) continue;  // rounding then leaves nothing to compare
    Eigen::VectorXd const b = random_vector(jacobian.rows(), seed);

    KluSolver klu;
    klu.analyze_pattern(jacobian);
    ASSERT_TRUE(klu.factorize(jacobian)) << "seed " << seed;
    Eigen::VectorXd expected = b;
    ASSERT_TRUE(klu.solve(expected));
    double const tolerance = std::max(1e-10, 100.0 * condition * std::numeric_limits<double>::epsilon());
    for (bool const varying : {true, false}) {
      std::string const what = "seed " + std::to_string(seed) + (varying ? ", all varying" : ", none varying");
      JacobianMatrix const matrix = matrix_of(jacobian, varying);
      LinearSolver linear;
      linear.analyze(matrix);
      ASSERT_EQ(linear.factorize(matrix), LinearSolver::Outcome::solved) << what;
      Eigen::VectorXd x = b;
      ASSERT_EQ(linear.solve(x), LinearSolver::Outcome::solved) << what;
      EXPECT_LE((x - expected).cwiseAbs().maxCoeff(), tolerance * expected.cwiseAbs().maxCoeff())
          << what << ", condition " << condition << ", method " << static_cast<int>(linear.method());
      untrusted += linear.joins() > 0 || linear.method() != LinearSolver::Method::blocks;
      ++compared;
    }
  }
  // The feeders are built to need what the blocks do when they are not trusted.
  EXPECT_GE(compared, 80);
  EXPECT_GE(untrusted, 10);
}
