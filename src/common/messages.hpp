/*
 * Holds each reported text as a named compile-time string, grouped by use: refusals of the
 * backward-forward method, solve failures, checks of a network's parts and references, file and
 * path errors, tape log lines, error-handler fragments, and checks of element arguments. Fields in
 * braces are positional replacement fields in the format-library syntax, so {1:d} is the second
 * argument written as an integer, and one field may appear more than once. Many of the texts open
 * with a digit and a space, which are part of the string itself.
 */
#pragma once
// Every text that the engine reports, in one place.

namespace messages {

inline constexpr char const* no_backward_forward = "2 No backward-forward method has been defined for this element";
inline constexpr char const* no_backward_forward_transformer =
    "2 No backward-forward method has been defined for transformers yet.";
inline constexpr char const* no_backward_forward_floating_ground =
    "2 No backward-forward method has been defined for shunt lines whose ground port is not on a potential "
    "reference.";
// Two fields: {1:d} is the port and {0:d} the element, so the arguments come element first
// although the text names the port first.
inline constexpr char const* no_backward_forward_unset_node =
    "2 No backward-forward method has been defined for networks with a node whose potential no element sets, such "
    "as a neutral earthed through an impedance or a floating star point (port {1:d} of element {0:d}).";
// Three fields: the element that balances the node, its port, and the element listed before it
// that had not yet set its current there.
inline constexpr char const* no_backward_forward_order_current =
    "2 No backward-forward method has been defined for elements in this order: element {0:d} balances the node of "
    "its port {1:d} before element {2:d}, listed before it, has set its current there. List the elements from the "
    "feeding side outwards.";
inline constexpr char const* no_backward_forward_order_potential =
    "2 No backward-forward method has been defined for elements in this order: element {0:d} reads the potential "
    "of its port {1:d} before element {2:d}, listed after it, has set it. List the elements from the feeding side "
    "outwards.";
// {1:d} is used twice, once for the second feeding element and once for the element whose port
// names the shared node.
inline constexpr char const* no_backward_forward_mesh =
    "2 No backward-forward method has been defined for meshed networks: elements {0:d} and {1:d} both feed the "
    "node of port {2:d} of element {1:d}.";

// This text and the next two end with a space after the full stop, and they use an automatic {}
// field for the iteration number.
inline constexpr char const* nan_at_iteration = "1 NaN value encountered at iteration {}. ";
inline constexpr char const* decomposition_failed = "1 Decomposition failed, singular matrix at iteration {}. ";
inline constexpr char const* solving_failed = "1 Solving failed at iteration {}. ";

// The longest texts give both the failure and a way to rebuild the network; {0:d} names one
// element in the part concerned.
inline constexpr char const* part_without_reference =
    "1 No potential reference fixes the potentials of the part of the network that holds element {0:d}: they are "
    "defined only up to a common offset. Put a potential reference (CyPotentialRef) on a node of that part, such as "
    "the source's neutral, or a delta potential reference (CyDeltaPotentialRef) on a group without neutral; each "
    "side of a transformer needs its own. A section that no source feeds can be left out of the network, with the "
    "switch that opens it.";
inline constexpr char const* load_without_source =
    "1 No voltage source feeds element {0:d}: no chain of elements, transformers included, joins that load to a "
    "voltage source. Leave a de-energised section out of the network, with the switch that opens it; or keep an "
    "open switch (CyOpenSwitch) in front of it, connect every port of the switch's free side to a ground "
    "(CyGround) that a potential reference (CyPotentialRef) holds at 0 V, and leave out what lies behind it.";
// Two fields: {0:d} is the delta reference and {1:d} the element that already fixes that part.
inline constexpr char const* delta_reference_on_fixed_part =
    "1 The delta potential reference {0:d} fixes the level of a part of the network that element {1:d} already "
    "fixes: its current would be a source that does not exist. A part with an earth tie (a potential reference on "
    "one of its nodes, or an element between it and one) needs no delta potential reference; leave it out, and "
    "keep one reference per part.";
inline constexpr char const* delta_reference_across_parts =
    "1 The delta potential reference {0:d} has ports in parts of the network that no element ties together: it "
    "fixes one common level, and leaves the part that holds element {1:d} unfixed. Give each part its own "
    "reference.";

// From here on, no text carries a leading digit.
inline constexpr char const* no_independent_variable =
    "The network has no independent variable: every node is held at zero potential and no element "
    "declares an unknown, so there is nothing to solve.";
inline constexpr char const* delta_reference_without_port =
    "A delta potential reference needs at least one port (n >= 1): port 0 carries its current.";
inline constexpr char const* cannot_write_file = "Cannot write the file ";
inline constexpr char const* path_with_nul = "A file path cannot hold a NUL byte.";

inline constexpr char const* unknown_severity = "Unknown severity string ";

// Log lines around the tape work; the two count lines take integers by position.
inline constexpr char const* log_tape_evaluation = "----- Tape evaluation -----";
inline constexpr char const* log_tape_optimization = "----- Tape optimization -----";
inline constexpr char const* log_tape_operators = "Number of tape operators: {0:d}";
inline constexpr char const* log_sparse_pattern = "----- Sparse pattern initialisation -----";
inline constexpr char const* log_pattern_size = "n: {0:d} nnz: {1:d}";

// Fragments of an error report, with leading or trailing spaces where they join other text.
inline constexpr char const* handler_known = "Error from a known source:";
inline constexpr char const* handler_unknown = "Error from unknown source";
inline constexpr char const* handler_false_result = "Error detected by false result for";
inline constexpr char const* handler_at_line = "at line ";
inline constexpr char const* handler_in_file = " in the file ";

inline constexpr char const* line_without_conductor = "A line needs at least one conductor.";
inline constexpr char const* star_load_without_port =
    "A star load needs at least one port (n >= 1): its n - 1 phases, then the neutral.";
inline constexpr char const* source_without_port =
    "A voltage source needs at least one port (n >= 1): it holds n - 1 voltages between its n ports.";
// {0:d} receives the negative count that was given.
inline constexpr char const* negative_port_count = "A count of ports cannot be negative: {0:d} given";
// The three integers are the sizes of the parts of a branch whose sum does not fit in an int.
inline constexpr char const* too_many_branch_ports =
    "A branch of {0:d} + {1:d} + {2:d} ports has more ports than an int holds";

// These two texts begin with a space, so the rejected name goes in front of them.
inline constexpr char const* bad_control_type_name = " is a bad control type name";
inline constexpr char const* bad_projection_type_name = " is a bad projection type name";
inline constexpr char const* bad_control_type_p = "Bad control type for P";
inline constexpr char const* bad_control_type_q = "Bad control type for Q";
inline constexpr char const* flexible_parameters_count =
    "A flexible load needs one flexible parameter per phase or branch: {0:d} given for {1:d}";
inline constexpr char const* flexible_parameter_missing =
    "A flexible load was given no flexible parameter for phase {0:d}";

inline constexpr char const* bad_hv_winding = "Bad HV winding: ";
inline constexpr char const* bad_lv_winding = "Bad LV winding: ";
// {0} has no :d and takes the winding word as given; {1:d} and {2:d} are the needed and the given
// port counts.
inline constexpr char const* hv_winding_ports = "The HV winding {0} needs {1:d} ports: {2:d} given";
inline constexpr char const* lv_winding_ports = "The LV winding {0} needs {1:d} ports: {2:d} given";
// {3} lists the windings' possible clocks in whatever text form the caller passes.
inline constexpr char const* clock_not_possible =
    "Clock {0:d} is not possible for the windings {1} and {2}: their clocks are {3}";

}  // namespace messages
