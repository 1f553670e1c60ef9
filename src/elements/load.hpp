#pragma once
// Loads: elements that draw from each phase (star) or branch (delta) a
// current fixed by the voltage across it and by one parameter per phase.

#include <cstddef>
#include <vector>

#include "elements/element.hpp"

class LoadBase : public Element {
 public:
  using Element::Element;
  ~LoadBase() override;

  // Star loads: the phase currents of the last plain evaluation.
  // Delta loads: the branch currents, computed now from the present potentials.
  virtual void get_inner_currents(Complex* out) const = 0;
  // How many values get_inner_currents writes: one per star phase or delta branch.
  virtual std::size_t inner_current_count() const = 0;

  // All its ports tied; it draws from the network.
  void describe_ties(PortTies& ties) const override {
    Element::describe_ties(ties);
    ties.set_role(PortTies::Role::draws);
  }
};

// Star: phases 0..n-2 against the neutral n-1, which returns their sum.
// Delta: branch k joins port k to port (k+1) mod n and carries a_k.
enum class LoadShape { kStar, kDelta };

// A load T states its shape as `static constexpr LoadShape shape` and its
// law as `law<S>(k, U)`, the current a_k of phase or branch k at voltage U;
// a load whose phases are coupled evaluates its currents itself instead.
template <class T>
class Load : public ElementImpl<T, LoadBase> {
 public:
  using ElementImpl<T, LoadBase>::ElementImpl;
  using ElementImpl<T, LoadBase>::eval_currents;
  using Element::ports;

  // A load's sweep step is its plain evaluation from the present potentials.
  void backward() override { self().template eval_currents<Complex>(); }

  // Star: port k takes a_k and the neutral minus their sum. Delta: every
  // branch current is computed before any port is written; port j takes
  // a_j and gives back the current of the branch that ends there.
  template <class S>
  void eval_currents() {
    std::size_t const n = ports.size();
    if (n == 0) return;
    if constexpr (T::shape == LoadShape::kDelta) {
      std::vector<S> branches;
      branches.reserve(n);
      for (std::size_t k = 0; k < n; ++k) branches.push_back(compute_current<S>(k));
      for (std::size_t j = 0; j < n; ++j) ports[j].template current_of<S>() = branches[j] - branches[(j + n - 1) % n];
    } else {
      S neutral(0.0, 0.0);
      for (std::size_t k = 0; k + 1 < n; ++k) {
        S const current = compute_current<S>(k);
        ports[k].template current_of<S>() = current;
        neutral -= current;
      }
      ports[n - 1].template current_of<S>() = neutral;
    }
  }

  // a_k from the present potentials.
  template <class S>
  S compute_current(std::size_t k) const {
    return self().template law<S>(k, voltage<S>(k));
  }

  // The voltage of phase k (against the neutral) or of branch k.
  template <class S>
  S voltage(std::size_t k) const {
    std::size_t const other = T::shape == LoadShape::kDelta ? (k + 1) % ports.size() : ports.size() - 1;
    return ports[k].template potential<S>() - ports[other].template potential<S>();
  }

  void get_inner_currents(Complex* out) const override {
    for (std::size_t k = 0; k < inner_current_count(); ++k) {
      if constexpr (T::shape == LoadShape::kDelta) {
        out[k] = compute_current<Complex>(k);
      } else {
        out[k] = ports[k].current;
      }
    }
  }
  std::size_t inner_current_count() const override {
    if constexpr (T::shape == LoadShape::kDelta) {
      return ports.size();
    } else {
      return ports.empty() ? 0 : ports.size() - 1;
    }
  }

 private:
  T& self() { return static_cast<T&>(*this); }
  T const& self() const { return static_cast<T const&>(*this); }
};

// The port count of a load as a caller passes it: refused with
// std::invalid_argument when negative, and for a star load without its
// neutral (n = 0), which would hold -1 records.
int load_port_count(LoadShape shape, int n);

// One complex record per star phase or delta branch (star: n-1 for n ports,
// delta: n), all dynamic parameters of the tape so that they change without
// a new recording.
ComplexVariables make_load_records(LoadShape shape, int n, Complex const* values);
