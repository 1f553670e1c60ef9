#pragma once
// An element's variables written down once, in the order of the solver's
// vectors: declaring, linking and unlinking all walk the same list, so they
// cannot disagree on the order or the count.

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "elements/advariable.hpp"

namespace detail {

// Calls `visit` on a variable, or on every variable of a list in order.
template <class V, class Visit>
void visit_each(V& variable, Visit const& visit) {
  visit(variable);
}
template <class T, class Visit>
void visit_each(std::vector<ADVariable<T>>& list, Visit const& visit) {
  for (auto& variable : list) visit(variable);
}
template <class T, class Visit>
void visit_each(std::vector<ADVariable<T>> const& list, Visit const& visit) {
  for (auto const& variable : list) visit(variable);
}

// Zero in the shape of a value.
inline double zero_like(double) { return 0.0; }
inline Complex zero_like(Complex const&) { return {0.0, 0.0}; }
template <class M>
M zero_like(M const& shape) {
  return M::Zero(shape.rows(), shape.cols());
}

}  // namespace detail

// References to single variables (ADVariable<T>) and to lists of them
// (std::vector<ADVariable<T>>), in the order given. Built from a const
// element it only declares.
template <class... V>
class VariableList {
 public:
  explicit VariableList(V&... variables) : variables_(variables...) {}

  // Appends the stored values (never the solver's numbers).
  void declare(std::vector<double>& values) const {
    walk([&values](auto const& variable) { variable.declare(values); });
  }
  // Binds the variables to entries index.. of the taped vector and the value vector.
  void link(ADVector const& taped, Eigen::VectorXd& values, int& index) const {
    walk([&](auto& variable) { variable.link(taped, values, index); });
  }
  // Drops the links into [begin, end), keeping the last values read (or
  // returning to zero, see starting_from_zero).
  void unlink(double const* begin, double const* end) const {
    walk([=](auto& variable) {
      bool const was_linked = variable.linked();
      variable.unlink_from(begin, end);
      if (from_zero_ && was_linked && !variable.linked()) variable.update(detail::zero_like(variable.stored()));
    });
  }

  // The same list for unknowns that every solver starts from zero: when
  // their solver goes, they return to zero rather than keep what it found.
  VariableList starting_from_zero() const {
    VariableList list = *this;
    list.from_zero_ = true;
    return list;
  }

 private:
  template <class Visit>
  void walk(Visit const& visit) const {
    std::apply([&visit](auto&... variable) { (detail::visit_each(variable, visit), ...); }, variables_);
  }

  std::tuple<V&...> variables_;
  bool from_zero_ = false;
};

namespace detail {

// Whether T lists its own unknowns (`T::unknown_list(self)`) or its
// parameters (`T::parameter_list(self)`), in itself or in a base.
template <class T, class = void>
struct HasUnknownList : std::false_type {};
template <class T>
struct HasUnknownList<T, std::void_t<decltype(T::unknown_list(std::declval<T&>()))>> : std::true_type {};
template <class T, class = void>
struct HasParameterList : std::false_type {};
template <class T>
struct HasParameterList<T, std::void_t<decltype(T::parameter_list(std::declval<T&>()))>> : std::true_type {};

}  // namespace detail

// The unknowns and the parameters of an element of type T, each an empty
// list when T has none.
template <class T, class Self>
auto unknowns_of(Self& self) {
  if constexpr (detail::HasUnknownList<T>::value) {
    return T::unknown_list(self);
  } else {
    return VariableList<>();
  }
}
template <class T, class Self>
auto parameters_of(Self& self) {
  if constexpr (detail::HasParameterList<T>::value) {
    return T::parameter_list(self);
  } else {
    return VariableList<>();
  }
}
