# distutils: language = c++
# cython: language_level=3, embedsignature=True, freethreading_compatible=True, autotestdict=False
#
# cython: c_string_type=unicode, c_string_encoding=utf8
#
# Python wrappers of the engine: one wrapper type per engine class, each owning
# one engine object. Arguments are checked here before they reach the engine,
# which trusts its callers with array lengths, port indices and pointers.

"""Load flow of unbalanced, multi-conductor AC distribution networks.

Every conductor (phases, neutral, earth) is modelled: an element has one port
per conductor, ports joined by connect, connect_ports or connect_side share a
node, and the complex potential of each node (V) is an unknown unless a
CyPotentialRef holds it at 0 V. A load flow is built in four steps:

1. create the elements (CyBus, CyVoltageSource, CyPotentialRef, the lines,
   switches, transformers and loads) from port counts and NumPy complex128
   arrays of their parameters (V, A, VA, ohm, S; matrices row by row);
2. connect their ports;
3. gather them into a CyElectricalNetwork (a NumPy array of dtype object);
4. create a solver over it (CyNewton, CyNewtonGoldstein or CyBackwardForward)
   and call solve_load_flow(max_iterations, tolerance), which returns
   (iterations, error): the error above the tolerance means no convergence.

The results are then read from the elements as NumPy arrays (get_potentials,
get_currents, get_side_potentials, get_powers, ...). Parameters can be
changed (update_powers, update_voltages, ...) and the network solved again.
A port current is the current entering the element; a load's power is the
power it draws, negative for a producer. help() of each type tells what it
models and what its arguments mean; the README's modelling guide tells how
to build a network.
"""

cimport cython
cimport numpy as cnp
from libc.limits cimport INT_MAX
from libcpp cimport bool
from libcpp.pair cimport pair
from libcpp.string cimport string
from libcpp.vector cimport vector

from meridel.engine cimport (
    AbstractNewton, AbstractSolver, AdmittanceLoad, BackwardForward, Branch, Bus, CenterTransformer, Control,
    CurrentLoad, DeltaAdmittanceLoad, DeltaCurrentLoad, DeltaFlexibleLoad, DeltaPotentialRef, DeltaPowerLoad,
    DeltaVoltageSource, Element, ElectricalNetwork, FlexibleLoad, FlexibleParameter, Ground, LoadBalancer, LoadBase,
    Newton, NewtonGoldstein, OpenSwitch, PotentialRef, PowerLoad, Projection, ShuntLine, SimplifiedLine,
    SingleTransformer, Switch, ThreePhaseTransformer, TransformerBase, VoltageSource, set_logging_config,
    setup_differentiation_threads)

# The exported entry point, which records the interpreter only once the
# module has been initialised.
cdef extern from "meridel/module_init.hpp":
    pass

import numpy as np

include "messages.pxi"

cnp.import_array()

# Solvers of separate networks use the differentiation library from several
# threads at once; it is set up for that before any engine object exists.
setup_differentiation_threads()


# ---------------------------------------------------------------------------
# Checks at the boundary

ctypedef fused flat_array:
    double complex[::1]
    double[::1]
    int[::1]


cdef int _require(flat_array values, Py_ssize_t needed, str name) except -1:
    """Refuses None or a short array where the engine reads `needed` entries."""
    if needed <= 0:
        return 0
    if values is None:
        raise TypeError(MSG_NONE_ARGUMENT.format(name))
    if values.shape[0] < needed:
        raise ValueError(MSG_SHORT_ARRAY.format(name, values.shape[0], needed))
    return 0


cdef inline double complex* _complex_data(double complex[::1] values):
    # An empty view has no first entry; the engine reads nothing from it then.
    if values is None or values.shape[0] == 0:
        return NULL
    return &values[0]


cdef inline double* _double_data(double[::1] values):
    if values is None or values.shape[0] == 0:
        return NULL
    return &values[0]


cdef Py_ssize_t _length(object[::1] items):
    return 0 if items is None else items.shape[0]


cdef int _check_index(Py_ssize_t index, size_t size) except -1:
    if index < 0 or <size_t>index >= size:
        raise IndexError(MSG_PORT_INDEX.format(index, size))
    return 0


cdef int _check_pairs(const vector[pair[int, int]]& pairs, size_t first, size_t second) except -1:
    cdef size_t k
    for k in range(pairs.size()):
        _check_index(pairs[k].first, first)
        _check_index(pairs[k].second, second)
    return 0


cdef int _check_most(Py_ssize_t asked, size_t available, str name) except -1:
    # A negative count is left to NumPy, which refuses it when making the array.
    if asked > 0 and <size_t>asked > available:
        raise ValueError(MSG_TOO_MANY.format(name, asked, available))
    return 0


cdef int _check_least(Py_ssize_t asked, Py_ssize_t written, str name) except -1:
    if 0 <= asked < written:
        raise ValueError(MSG_TOO_FEW.format(name, asked, written))
    return 0


cdef int _check_port_total(long long total) except -1:
    # The engine counts ports in a C int.
    if total > INT_MAX:
        raise OverflowError(MSG_PORT_TOTAL.format(total))
    return 0


cdef void* _held(object wrapper, str name) except NULL:
    """The engine object of a wrapper, given as self or as an argument.

    None is refused, and so is a wrapper that holds no engine object: an
    abstract wrapper, or one whose constructor failed but that Python code
    kept alive (a subclass whose __del__ stores self).
    """
    cdef void* held = NULL
    if wrapper is None:
        raise TypeError(MSG_NONE_ARGUMENT.format(name))
    if isinstance(wrapper, CyElement):
        held = (<CyElement>wrapper).element
    elif isinstance(wrapper, CyAbstractSolver):
        held = (<CyAbstractSolver>wrapper).solver
    elif isinstance(wrapper, CyElectricalNetwork):
        held = (<CyElectricalNetwork>wrapper).network
    elif isinstance(wrapper, CyFlexibleParameter):
        held = (<CyFlexibleParameter>wrapper).parameter
    elif isinstance(wrapper, CyControl):
        held = (<CyControl>wrapper).control
    elif isinstance(wrapper, CyProjection):
        held = (<CyProjection>wrapper).projection
    if held == NULL:
        raise TypeError(MSG_NO_ENGINE_OBJECT.format(type(wrapper).__name__))
    return held


cdef inline Element* _engine_element(CyElement wrapper, str name) except NULL:
    return <Element*>_held(wrapper, name)


cdef int _check_self(object self, type cls) except -1:
    # Methods are reachable through their type with any first argument; only
    # an instance of the type has the engine pointer that the method reads.
    if not isinstance(self, cls):
        raise TypeError(MSG_BAD_SELF.format(cls.__name__, type(self).__name__))
    return 0


cdef Element* _self_element(object self, type cls) except NULL:
    _check_self(self, cls)
    return <Element*>_held(self, "self")


cdef int _check_count(int n) except -1:
    # The engine sizes its ports and parameters from n and refuses a negative
    # count there; refused here first, before n - 1 and the like are formed.
    if n < 0:
        raise RuntimeError(MSG_NEGATIVE_SIZE)
    return 0


# Result arrays come from the module global `np`, looked up at each call; the
# engine writes through their data pointer, so their shape and type are checked.
# They start as zeros: entries the engine does not write (a length asked beyond
# what the element writes) read as zeros, never as stale memory. Zeroed pages
# are only touched where the engine writes.
cdef cnp.ndarray _result(Py_ssize_t n, int typenum):
    cdef cnp.ndarray out
    if typenum == cnp.NPY_COMPLEX128:
        out = np.zeros(n, dtype=np.complex128)
    else:
        out = np.zeros(n, dtype=np.double)
    if (cnp.PyArray_NDIM(out) != 1 or cnp.PyArray_DIM(out, 0) != n or cnp.PyArray_TYPE(out) != typenum
            or not cnp.PyArray_ISCARRAY(out)):
        raise TypeError(MSG_BAD_RESULT_ARRAY)
    return out


cdef inline double complex* _complex_out(cnp.ndarray out):
    return <double complex*>cnp.PyArray_DATA(out)


cdef inline double* _double_out(cnp.ndarray out):
    return <double*>cnp.PyArray_DATA(out)


# ---------------------------------------------------------------------------
# Elements
#
# The module readies its types and binds them as attributes in the order in
# which they are declared here, a base always before the types derived from it.

cdef class CyElement:
    """CyElement()\n--\n\nCyElement()

    Abstract base of every element wrapper. Its methods join ports into nodes
    (connect, connect_ports, disconnect) and read, after a solve, the potentials
    (V) and currents (A) of the element's ports.

    Not built directly: an instance made by calling the type ignores its
    arguments, holds no element, and its methods raise TypeError.

    Ports are numbered from 0: star elements have their phase ports first and
    the neutral last; a branch has side 1, then side 2, then any other port. A
    port current is the current entering the element at that port. In
    a.connect(b, [(i, j), ...]) i is a port of a and j a port of b; the merged
    node keeps the potential of a's node.
    """
    cdef Element* element

    def __dealloc__(self):
        if self.element != NULL:
            del self.element
            self.element = NULL

    def connect(self, CyElement cy_element, connections):
        cdef Element* this = _self_element(self, CyElement)
        cdef Element* other = _engine_element(cy_element, "cy_element")
        cdef vector[pair[int, int]] pairs = connections
        _check_pairs(pairs, this.ports.size(), other.ports.size())
        this.connect(other[0], pairs)

    def connect_ports(self, int[::1] ports):
        cdef Element* this = _self_element(self, CyElement)
        cdef Py_ssize_t n = 0 if ports is None else ports.shape[0]
        cdef Py_ssize_t k
        if n < 2:
            return
        for k in range(n):
            _check_index(ports[k], this.ports.size())
        this.connect_ports(&ports[0], <int>n)

    def disconnect(self):
        _self_element(self, CyElement).disconnect()

    def get_potentials(self, int n):
        cdef Element* this = _self_element(self, CyElement)
        _check_most(n, this.ports.size(), "n")
        cdef cnp.ndarray out = _result(n, cnp.NPY_COMPLEX128)
        this.get_potentials(n, _complex_out(out))
        return out

    def get_currents(self, int n):
        cdef Element* this = _self_element(self, CyElement)
        _check_most(n, this.ports.size(), "n")
        cdef cnp.ndarray out = _result(n, cnp.NPY_COMPLEX128)
        this.get_currents(n, _complex_out(out))
        return out

    def get_port_potential(self, int index):
        cdef Element* this = _self_element(self, CyElement)
        _check_index(index, this.ports.size())
        return this.get_port_potential(index)

    def get_port_current(self, int index):
        cdef Element* this = _self_element(self, CyElement)
        _check_index(index, this.ports.size())
        return this.get_port_current(index)


cdef class CyBranch(CyElement):
    """CyBranch()\n--\n\nCyBranch()

    Abstract base of the elements with two sides of ports: lines, switches and
    transformers. Side 1 holds the first ports (the feeding side, the HV side of
    a transformer), side 2 the next ones; a shunt line has its ground port after
    both sides.

    branch.connect_side(other, [(i, j), ...], beginning) joins port i of side 1
    (beginning true) or of side 2 (beginning false) to port j of other; the
    merged node keeps the potential of other's node. get_side_potentials and
    get_side_currents read the two sides (V, A).

    Not built directly: an instance made by calling the type holds no element.
    """
    def connect_side(self, CyElement element, connections, bool beginning):
        cdef Branch* this = <Branch*>_self_element(self, CyBranch)
        cdef Element* other = _engine_element(element, "element")
        cdef vector[pair[int, int]] pairs = connections
        _check_pairs(pairs, this.side1.size() if beginning else this.side2.size(), other.ports.size())
        this.connect_side(other[0], pairs, beginning)

    def get_side_potentials(self, int n1, int n2):
        cdef Branch* this = <Branch*>_self_element(self, CyBranch)
        _check_most(n1, this.side1.size(), "n1")
        _check_most(n2, this.side2.size(), "n2")
        cdef cnp.ndarray out1 = _result(n1, cnp.NPY_COMPLEX128)
        cdef cnp.ndarray out2 = _result(n2, cnp.NPY_COMPLEX128)
        this.get_side_potentials(n1, n2, _complex_out(out1), _complex_out(out2))
        return out1, out2

    def get_side_currents(self, int n1, int n2):
        cdef Branch* this = <Branch*>_self_element(self, CyBranch)
        _check_most(n1, this.side1.size(), "n1")
        _check_most(n2, this.side2.size(), "n2")
        cdef cnp.ndarray out1 = _result(n1, cnp.NPY_COMPLEX128)
        cdef cnp.ndarray out2 = _result(n2, cnp.NPY_COMPLEX128)
        this.get_side_currents(n1, n2, _complex_out(out1), _complex_out(out2))
        return out1, out2


# Lines and switches.

cdef class CySwitch(CyBranch):
    """CySwitch(n)\n--\n\nCySwitch(int n)

    A closed switch of n conductors: ports 0 to n-1 form side 1, ports n to 2n-1
    side 2, and conductor k joins port k to port n+k. It holds both ends of each
    conductor at the same potential and carries whatever current (A) the network
    needs; those currents are unknowns of the solvers.

    n: the number of conductors.
    """
    def __cinit__(self, int n):
        _check_count(n)
        _check_port_total(2 * <long long>n)
        self.element = new Switch(n)


cdef class CyOpenSwitch(CyBranch):
    """CyOpenSwitch(n)\n--\n\nCyOpenSwitch(int n)

    An open switch of n conductors: ports 0 to n-1 form side 1, ports n to 2n-1
    side 2. It carries no current and leaves the two sides independent; each
    side needs its own source or reference.

    n: the number of conductors.
    """
    def __cinit__(self, int n):
        _check_count(n)
        _check_port_total(2 * <long long>n)
        self.element = new OpenSwitch(n)


cdef class CySimplifiedLine(CyBranch):
    """CySimplifiedLine(n, z_line)\n--\n\nCySimplifiedLine(int n, double complex[::1] z_line)

    A line of n conductors modelled by its series impedance: ports 0 to n-1 form
    side 1 (the feeding end), ports n to 2n-1 side 2, and conductor k joins port
    k to port n+k.

    n: the number of conductors, at least 1.
    z_line: the n by n series impedance matrix (ohm, for the whole length of the
        line), row by row: z_line[i*n + j] couples conductors i and j (pass
        z.ravel() of a NumPy matrix). It must be invertible.

    update_line_parameters(z_line) changes it between solves.
    """
    def __cinit__(self, int n, double complex[::1] z_line):
        _check_count(n)
        _check_port_total(2 * <long long>n)
        _require(z_line, <Py_ssize_t>n * n, "z_line")
        self.element = new SimplifiedLine(n, _complex_data(z_line))

    def update_line_parameters(self, double complex[::1] z_line):
        cdef SimplifiedLine* this = <SimplifiedLine*>_self_element(self, CySimplifiedLine)
        cdef Py_ssize_t n = this.side1.size()
        _require(z_line, n * n, "z_line")
        this.update_line_parameters(_complex_data(z_line))


cdef class CyShuntLine(CyBranch):
    """CyShuntLine(n, y_shunt, z_line)\n--\n\nCyShuntLine(int n, double complex[::1] y_shunt, double complex[::1] z_line)

    A line of n conductors modelled as a pi circuit: the series impedance joins
    the two ends, and half of the shunt admittance sits at each end, between the
    conductors and a ground port. Ports 0 to n-1 form side 1 (the feeding end),
    ports n to 2n-1 side 2, and port 2n is the ground port: connect it to a
    CyGround and a CyPotentialRef (the sweep needs it on a reference).

    n: the number of conductors, at least 1.
    y_shunt: the n by n shunt admittance matrix (S, whole length), row by row.
    z_line: the n by n series impedance matrix (ohm, whole length), row by row;
        it must be invertible. The admittance comes first.

    update_line_parameters(y_shunt, z_line) changes both between solves. The
    line ties a conductor to the ground port only through shunt admittances of
    its row or column that do not sum to exactly zero: with y_shunt = 0 it is
    no earth tie.
    """
    def __cinit__(self, int n, double complex[::1] y_shunt, double complex[::1] z_line):
        _check_count(n)
        _check_port_total(2 * <long long>n + 1)
        cdef Py_ssize_t entries = <Py_ssize_t>n * n
        _require(y_shunt, entries, "y_shunt")
        _require(z_line, entries, "z_line")
        self.element = new ShuntLine(n, _complex_data(y_shunt), _complex_data(z_line))

    def update_line_parameters(self, double complex[::1] y_shunt, double complex[::1] z_line):
        cdef ShuntLine* this = <ShuntLine*>_self_element(self, CyShuntLine)
        cdef Py_ssize_t n = this.n
        _require(y_shunt, n * n, "y_shunt")
        _require(z_line, n * n, "z_line")
        this.update_line_parameters(_complex_data(y_shunt), _complex_data(z_line))


cdef class CyBus(CyElement):
    """CyBus(n, potentials)\n--\n\nCyBus(int n, double complex[::1] potentials)

    A connection point of n conductors (phases, neutral) that draws no current.
    Ports 0 to n-1, one per conductor.

    n: the number of ports.
    potentials: n complex potentials (V), the initial values of the nodes of the
        ports, from which the solvers start. A node keeps the potential of the
        element whose node survives the merge: bus.connect(other, pairs) and
        line.connect_side(bus, pairs, ...) keep the bus's values.

    initialize_potentials(potentials) sets them again, also in a solver that
    already exists.
    """
    def __cinit__(self, int n, double complex[::1] potentials):
        _check_count(n)
        _require(potentials, n, "potentials")
        self.element = new Bus(n, _complex_data(potentials))

    def initialize_potentials(self, double complex[::1] potentials):
        cdef Bus* this = <Bus*>_self_element(self, CyBus)
        _require(potentials, this.ports.size(), "potentials")
        this.initialize_potentials(_complex_data(potentials))


cdef class CyLoad(CyElement):
    """CyLoad()\n--\n\nCyLoad()

    Abstract base of the loads. A load draws from each phase (star: between a
    phase port and the neutral, the last port) or each branch (delta: between
    ports k and (k+1) mod n) a current fixed by the voltage across it and by its
    parameter. Powers are in VA and drawn by the load: a positive real part is
    consumption, a producer's power has a negative real part.

    get_inner_currents(size) returns the currents (A) of the phases (star, the
    currents of the last evaluation) or of the branches (delta, computed from
    the present potentials).

    Not built directly: an instance made by calling the type holds no element.
    """
    def get_inner_currents(self, int size):
        cdef LoadBase* this = <LoadBase*>_self_element(self, CyLoad)
        _check_least(size, <Py_ssize_t>this.inner_current_count(), "size")
        cdef cnp.ndarray out = _result(size, cnp.NPY_COMPLEX128)
        this.get_inner_currents(_complex_out(out))
        return out


# Loads: star loads read one value per phase (n-1), delta loads one per branch (n).

cdef class CyPowerLoad(CyLoad):
    """CyPowerLoad(n, powers)\n--\n\nCyPowerLoad(int n, double complex[::1] powers)

    A star load of constant power: ports 0 to n-2 are the phases and port n-1
    the neutral (n = 2 for a load between one phase and the neutral). Phase k
    draws the current conj(S_k / U_k), U_k being its voltage to the neutral.

    n: the number of ports, at least 1.
    powers: n-1 complex powers S_k = P + jQ (VA) drawn by the phases: P > 0
        consumes, P < 0 produces; Q > 0 absorbs reactive power (inductive).

    update_powers(powers) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] powers):
        _check_count(n)
        _require(powers, n - 1, "powers")
        self.element = new PowerLoad(n, _complex_data(powers))

    def update_powers(self, double complex[::1] powers):
        cdef PowerLoad* this = <PowerLoad*>_self_element(self, CyPowerLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))


cdef class CyDeltaPowerLoad(CyLoad):
    """CyDeltaPowerLoad(n, powers)\n--\n\nCyDeltaPowerLoad(int n, double complex[::1] powers)

    A delta load of constant power: n ports, no neutral; branch k joins port k
    to port (k+1) mod n and draws conj(S_k / U_k), U_k being the voltage of port
    k above port k+1.

    n: the number of ports.
    powers: n complex powers S_k = P + jQ (VA), one per branch: P > 0
        consumes, P < 0 produces; Q > 0 absorbs reactive power.

    update_powers(powers) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] powers):
        _check_count(n)
        _require(powers, n, "powers")
        self.element = new DeltaPowerLoad(n, _complex_data(powers))

    def update_powers(self, double complex[::1] powers):
        cdef DeltaPowerLoad* this = <DeltaPowerLoad*>_self_element(self, CyDeltaPowerLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))


cdef class CyAdmittanceLoad(CyLoad):
    """CyAdmittanceLoad(n, admittances)\n--\n\nCyAdmittanceLoad(int n, double complex[::1] admittances)

    A star load of constant admittance: ports 0 to n-2 are the phases and port
    n-1 the neutral (n = 2 for a load between one phase and the neutral). Phase
    k draws Y_k * U_k, U_k being its voltage to the neutral, and absorbs |U_k|^2
    * conj(Y_k).

    n: the number of ports, at least 1.
    admittances: n-1 complex admittances Y_k (S), one per phase (a resistor of
        R ohm is 1/R).

    update_admittances(admittances) changes them between solves. An admittance
    of exactly 0 ties nothing (a neutral earthed through 0 S is unearthed). The
    load needs no voltage source: its current vanishes with its voltage.
    """
    def __cinit__(self, int n, double complex[::1] admittances):
        _check_count(n)
        _require(admittances, n - 1, "admittances")
        self.element = new AdmittanceLoad(n, _complex_data(admittances))

    def update_admittances(self, double complex[::1] admittances):
        cdef AdmittanceLoad* this = <AdmittanceLoad*>_self_element(self, CyAdmittanceLoad)
        _require(admittances, this.admittances.size(), "admittances")
        this.update_admittances(_complex_data(admittances))


cdef class CyDeltaAdmittanceLoad(CyLoad):
    """CyDeltaAdmittanceLoad(n, admittances)\n--\n\nCyDeltaAdmittanceLoad(int n, double complex[::1] admittances)

    A delta load of constant admittance: n ports, no neutral; branch k joins
    port k to port (k+1) mod n and draws Y_k * U_k.

    n: the number of ports.
    admittances: n complex admittances Y_k (S), one per branch.

    update_admittances(admittances) changes them between solves. An admittance
    of exactly 0 ties nothing; the load needs no voltage source.
    """
    def __cinit__(self, int n, double complex[::1] admittances):
        _check_count(n)
        _require(admittances, n, "admittances")
        self.element = new DeltaAdmittanceLoad(n, _complex_data(admittances))

    def update_admittances(self, double complex[::1] admittances):
        cdef DeltaAdmittanceLoad* this = <DeltaAdmittanceLoad*>_self_element(self, CyDeltaAdmittanceLoad)
        _require(admittances, this.admittances.size(), "admittances")
        this.update_admittances(_complex_data(admittances))


cdef class CyCurrentLoad(CyLoad):
    """CyCurrentLoad(n, currents)\n--\n\nCyCurrentLoad(int n, double complex[::1] currents)

    A star load of constant current: ports 0 to n-2 are the phases and port n-1
    the neutral (n = 2 for a load between one phase and the neutral). Phase k
    draws c_k * U_k / |U_k|: a current of magnitude |c_k| at the angle of its
    voltage U_k to the neutral plus the angle of c_k.

    n: the number of ports, at least 1.
    currents: n-1 complex currents c_k (A), relative to the voltage's angle: a
        positive real part consumes, a negative imaginary part lags (inductive).

    update_currents(currents) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] currents):
        _check_count(n)
        _require(currents, n - 1, "currents")
        self.element = new CurrentLoad(n, _complex_data(currents))

    def update_currents(self, double complex[::1] currents):
        cdef CurrentLoad* this = <CurrentLoad*>_self_element(self, CyCurrentLoad)
        _require(currents, this.currents.size(), "currents")
        this.update_currents(_complex_data(currents))


cdef class CyDeltaCurrentLoad(CyLoad):
    """CyDeltaCurrentLoad(n, currents)\n--\n\nCyDeltaCurrentLoad(int n, double complex[::1] currents)

    A delta load of constant current: n ports, no neutral; branch k joins port k
    to port (k+1) mod n and draws c_k * U_k / |U_k|.

    n: the number of ports.
    currents: n complex currents c_k (A), one per branch, relative to the angle
        of the branch voltage.

    update_currents(currents) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] currents):
        _check_count(n)
        _require(currents, n, "currents")
        self.element = new DeltaCurrentLoad(n, _complex_data(currents))

    def update_currents(self, double complex[::1] currents):
        cdef DeltaCurrentLoad* this = <DeltaCurrentLoad*>_self_element(self, CyDeltaCurrentLoad)
        _require(currents, this.currents.size(), "currents")
        this.update_currents(_complex_data(currents))


cdef class CyLoadBalancer(CyLoad):
    """CyLoadBalancer(z2, ym, k)\n--\n\nCyLoadBalancer(double complex z2, double complex ym, double k)

    A three-phase shunt balancer of four ports: phases 0, 1, 2, then the
    neutral. Its phase currents are a fixed linear function of the three
    phase-to-neutral voltages U: I = M^-1 U with M[i][i] = z2 + (1 + 1/k^2)/ym
    and M[i][j] = -1/(k*ym) for i != j; the neutral returns their sum. The
    parameters are fixed at construction.

    z2: a series impedance (ohm).
    ym: a magnetising admittance (S).
    k: a real ratio.
    """
    def __cinit__(self, double complex z2, double complex ym, double k):
        self.element = new LoadBalancer(z2, ym, k)


# ---------------------------------------------------------------------------
# Control laws of flexible loads

cdef class CyControl:
    """CyControl(t, u_min, u_down, u_up, u_max, alpha, epsilon)\n--\n\nCyControl(string t, double u_min, double u_down, double u_up, double u_max, double alpha, double epsilon)

    One control law of a flexible load: how a power follows the magnitude of the
    voltage across a phase or branch. The voltages are in V, in the unit of that
    magnitude; u_min < u_down < u_up < u_max is the caller's to keep.

    t: the law, one of
        "constant": no control (the other numbers are not read);
        "p_max_u_production": the active power of a producer, held within the
            line from -s_max at u_up to 0 at u_max (above u_max it produces
            nothing);
        "p_max_u_consumption": the active power of a consumer, held within the
            line from 0 at u_min to s_max at u_down (below u_min it draws
            nothing);
        "q_u": for the reactive power (volt-var): q_min below u_min, rising to
            the requested Q at u_down, Q up to u_up, rising to q_max at u_max.
    u_min, u_down, u_up, u_max: the voltages of the law (V).
    alpha: the steepness of the smoothing of its corners, for voltages divided
        by u_max (u_min for consumption): the corners are rounded over about
        1/alpha of that voltage (for example 100).
    epsilon: a small width (for example 1e-8) that keeps the law's square roots
        and denominators away from zero.
    """
    cdef Control* control

    def __cinit__(self, string t, double u_min, double u_down, double u_up, double u_max, double alpha,
                  double epsilon):
        self.control = new Control(t, u_min, u_down, u_up, u_max, alpha, epsilon)

    def __dealloc__(self):
        del self.control


cdef class CyProjection:
    """CyProjection(t, alpha, epsilon)\n--\n\nCyProjection(string t, double alpha, double epsilon)

    How a flexible load brings the power its laws give back within the
    apparent-power limit s_max of its CyFlexibleParameter.

    t: "euclidean" (scales the active and reactive power together), "keep_p"
        (keeps the active power, reduces the reactive power) or "keep_q" (keeps
        the reactive power, reduces the active power).
    alpha: the steepness of the smoothing, for powers divided by s_max (for
        example 100).
    epsilon: a small width (for example 1e-8) that keeps square roots away from
        zero.
    """
    cdef Projection* projection

    def __cinit__(self, string t, double alpha, double epsilon):
        self.projection = new Projection(t, alpha, epsilon)

    def __dealloc__(self):
        del self.projection


cdef class CyFlexibleParameter:
    """CyFlexibleParameter(control_p, control_q, projection, s_max, q_min, q_max)\n--\n\nCyFlexibleParameter(CyControl control_p, CyControl control_q, CyProjection projection, double s_max, double q_min, double q_max)

    The control of one phase or branch of a flexible load: a law for the active
    power, a law for the reactive power, a projection and three limits. One
    parameter may serve several phases and loads. It copies the laws and the
    projection, which may be dropped afterwards.

    control_p: the law of the active power: "constant", "p_max_u_production" or
        "p_max_u_consumption" ("q_u" is refused when the power is first
        computed).
    control_q: the law of the reactive power: "constant" or "q_u".
    projection: the CyProjection back within s_max.
    s_max: the apparent-power limit (VA).
    q_min, q_max: the reactive power (VA) drawn below u_min and above u_max
        under "q_u", load convention: positive absorbs, negative delivers.

    update_parameters(s_max, q_min, q_max) changes the limits between solves;
    compute_power(x, s_th) returns the power drawn at the voltage magnitude x
    (V) when s_th (VA) is requested.
    """
    cdef FlexibleParameter* parameter

    def __cinit__(self, CyControl control_p, CyControl control_q, CyProjection projection, double s_max,
                  double q_min, double q_max):
        # The engine parameter copies the laws and the projection.
        cdef Control* law_p = <Control*>_held(control_p, "control_p")
        cdef Control* law_q = <Control*>_held(control_q, "control_q")
        cdef Projection* engine_projection = <Projection*>_held(projection, "projection")
        self.parameter = new FlexibleParameter(law_p[0], law_q[0], engine_projection[0], s_max, q_min, q_max)

    def __dealloc__(self):
        del self.parameter

    def compute_power(self, double x, double complex s_th):
        return _self_parameter(self).compute_power(x, s_th)

    def update_parameters(self, double s_max, double q_min, double q_max):
        _self_parameter(self).update_parameters(s_max, q_min, q_max)


cdef FlexibleParameter* _self_parameter(object self) except NULL:
    _check_self(self, CyFlexibleParameter)
    return <FlexibleParameter*>_held(self, "self")


# Flexible loads keep plain pointers to the engine parameters, so their
# wrappers keep the parameter wrappers alive (from before the engine load
# exists, see CyElectricalNetwork).

cdef vector[FlexibleParameter*] _flexible_parameters(object[::1] parameters, Py_ssize_t count,
                                                     list keep) except *:
    cdef vector[FlexibleParameter*] out
    cdef Py_ssize_t j
    if count <= 0:
        return out
    if parameters is None:
        raise TypeError(MSG_NONE_ARGUMENT.format("parameters"))
    if parameters.shape[0] < count:
        raise ValueError(MSG_SHORT_ARRAY.format("parameters", parameters.shape[0], count))
    out.reserve(count)
    for j in range(count):
        item = parameters[j]
        if not isinstance(item, CyFlexibleParameter) or (<CyFlexibleParameter>item).parameter == NULL:
            raise TypeError(MSG_BAD_ITEM.format(j, "parameters", "CyFlexibleParameter", type(item).__name__))
        out.push_back((<CyFlexibleParameter>item).parameter)
        keep.append(item)
    return out


@cython.no_gc_clear
cdef class CyFlexibleLoad(CyLoad):
    """CyFlexibleLoad(n, powers, parameters)\n--\n\nCyFlexibleLoad(int n, double complex[::1] powers, object[::1] parameters)

    A star load whose powers follow control laws of the voltage: ports 0 to n-2
    are the phases and port n-1 the neutral. Phase k draws the power that
    parameters[k] gives for the magnitude of its voltage to the neutral and for
    powers[k].

    n: the number of ports, at least 1.
    powers: n-1 requested complex powers (VA): P > 0 consumes, P < 0 produces
        (a PV unit); Q > 0 absorbs reactive power.
    parameters: a NumPy array of dtype object holding n-1 CyFlexibleParameter,
        one per phase (the same one may be repeated).

    get_powers(n) returns the n-1 powers actually drawn (VA); update_powers
    changes the requested ones between solves.
    """
    cdef tuple parameters

    def __cinit__(self, int n, double complex[::1] powers, object[::1] parameters):
        cdef list keep = []
        _check_count(n)
        _require(powers, n - 1, "powers")
        cdef vector[FlexibleParameter*] engine_parameters = _flexible_parameters(parameters, n - 1, keep)
        self.parameters = tuple(keep)
        self.element = new FlexibleLoad(n, _complex_data(powers), engine_parameters)

    def update_powers(self, double complex[::1] powers):
        cdef FlexibleLoad* this = <FlexibleLoad*>_self_element(self, CyFlexibleLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))

    def get_powers(self, int n):
        cdef FlexibleLoad* this = <FlexibleLoad*>_self_element(self, CyFlexibleLoad)
        # Formed wide: n may be the smallest int. A negative size is NumPy's to refuse.
        cdef Py_ssize_t size = <Py_ssize_t>n - 1
        _check_least(size, this.powers.size(), "n")
        cdef cnp.ndarray out = _result(size, cnp.NPY_COMPLEX128)
        this.get_powers(_complex_out(out))
        return out


@cython.no_gc_clear
cdef class CyDeltaFlexibleLoad(CyLoad):
    """CyDeltaFlexibleLoad(n, powers, parameters)\n--\n\nCyDeltaFlexibleLoad(int n, double complex[::1] powers, object[::1] parameters)

    A delta load whose powers follow control laws of the voltage: n ports, no
    neutral; branch k joins port k to port (k+1) mod n and draws the power that
    parameters[k] gives for |U_k| and powers[k].

    n: the number of ports.
    powers: n requested complex powers (VA), one per branch: P > 0 consumes,
        P < 0 produces.
    parameters: a NumPy array of dtype object holding n CyFlexibleParameter,
        one per branch.

    get_powers(n) returns the n powers actually drawn (VA); update_powers
    changes the requested ones between solves.
    """
    cdef tuple parameters

    def __cinit__(self, int n, double complex[::1] powers, object[::1] parameters):
        cdef list keep = []
        _check_count(n)
        _require(powers, n, "powers")
        cdef vector[FlexibleParameter*] engine_parameters = _flexible_parameters(parameters, n, keep)
        self.parameters = tuple(keep)
        self.element = new DeltaFlexibleLoad(n, _complex_data(powers), engine_parameters)

    def update_powers(self, double complex[::1] powers):
        cdef DeltaFlexibleLoad* this = <DeltaFlexibleLoad*>_self_element(self, CyDeltaFlexibleLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))

    def get_powers(self, int n):
        cdef DeltaFlexibleLoad* this = <DeltaFlexibleLoad*>_self_element(self, CyDeltaFlexibleLoad)
        _check_least(n, this.powers.size(), "n")
        cdef cnp.ndarray out = _result(n, cnp.NPY_COMPLEX128)
        this.get_powers(_complex_out(out))
        return out


# ---------------------------------------------------------------------------
# Grounds, potential references, sources and transformers

cdef class CyGround(CyElement):
    """CyGround()\n--\n\nCyGround()

    A one-port connection point for the earth conductor. It fixes no potential:
    connect a CyPotentialRef to its port to hold it at 0 V. Any arguments are
    accepted and ignored.
    """
    def __cinit__(self, *args, **kwargs):
        self.element = new Ground()


cdef class CyPotentialRef(CyElement):
    """CyPotentialRef()\n--\n\nCyPotentialRef()

    Holds the node of its single port at 0 V: that node drops out of the
    unknowns and of the current balances. Every part of a network needs a
    reference (usually on the neutral of the source, or the earth; each side of
    a transformer is a part of its own), or the solvers refuse the network; a
    delta-connected part without a neutral may use a CyDeltaPotentialRef
    instead. Any arguments are accepted and ignored.

    get_current() returns the sum of the currents (A) entering the other
    elements at the reference node.
    """
    def __cinit__(self, *args, **kwargs):
        self.element = new PotentialRef()

    def get_current(self):
        return (<PotentialRef*>_self_element(self, CyPotentialRef)).get_current()


cdef class CyDeltaPotentialRef(CyElement):
    """CyDeltaPotentialRef(n)\n--\n\nCyDeltaPotentialRef(int n)

    Fixes the common level of a group of n conductors without a neutral (a delta
    winding, a delta source) by requiring the potentials of its n ports to sum
    to 0 V; no node is held at zero. It adds one current unknown, entering at
    port 0, which is zero at a solution. A part's level is fixed once: the
    solvers refuse a delta reference on a part that an earth tie (an earthed
    neutral, an earth fault) or another delta reference already fixes, and one
    whose ports lie in parts that no element ties together.

    n: the number of ports, at least 1.

    get_current() returns the current (A) of port 0.
    """
    def __cinit__(self, int n):
        self.element = new DeltaPotentialRef(n)

    def get_current(self):
        return (<DeltaPotentialRef*>_self_element(self, CyDeltaPotentialRef)).get_current()


cdef class CyVoltageSource(CyElement):
    """CyVoltageSource(n, voltages)\n--\n\nCyVoltageSource(int n, double complex[::1] voltages)

    A star voltage source: ports 0 to n-2 are the phases, port n-1 the neutral.
    Its currents are unknowns of the solvers. It fixes only differences of
    potentials: connect its neutral (or another node of the network) to a
    CyPotentialRef. Port currents enter the source, so a source that delivers
    power has a negative sum of V * conj(I) over its ports.

    n: the number of ports, at least 1.
    voltages: n-1 complex phase-to-neutral voltages (V): port i is held at
        voltages[i] above the neutral.

    update_voltages(voltages) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] voltages):
        _check_count(n)
        _require(voltages, n - 1, "voltages")
        self.element = new VoltageSource(n, _complex_data(voltages))

    def update_voltages(self, double complex[::1] voltages):
        cdef VoltageSource* this = <VoltageSource*>_self_element(self, CyVoltageSource)
        _require(voltages, this.voltages.size(), "voltages")
        this.update_voltages(_complex_data(voltages))


cdef class CyDeltaVoltageSource(CyElement):
    """CyDeltaVoltageSource(n, voltages)\n--\n\nCyDeltaVoltageSource(int n, double complex[::1] voltages)

    A delta voltage source of n ports and no neutral. Its currents are unknowns
    of the solvers. It fixes only the differences of its potentials: their
    common level comes from a CyDeltaPotentialRef on the same ports or from a
    CyPotentialRef elsewhere in the network.

    n: the number of ports, at least 1.
    voltages: n-1 complex voltages (V): port i is held at voltages[i] above port
        i+1, for i = 0 to n-2; the voltage from port n-1 back to port 0 follows
        from them.

    update_voltages(voltages) changes them between solves.
    """
    def __cinit__(self, int n, double complex[::1] voltages):
        _check_count(n)
        _require(voltages, n - 1, "voltages")
        self.element = new DeltaVoltageSource(n, _complex_data(voltages))

    def update_voltages(self, double complex[::1] voltages):
        cdef DeltaVoltageSource* this = <DeltaVoltageSource*>_self_element(self, CyDeltaVoltageSource)
        _require(voltages, this.voltages.size(), "voltages")
        this.update_voltages(_complex_data(voltages))


# Transformers.

cdef class CyTransformer(CyBranch):
    """CyTransformer()\n--\n\nCyTransformer()

    Abstract base of the transformers. Side 1 is the HV side, side 2 the LV
    side. All three take the same parameters: z2 (ohm), the series impedance of
    one LV winding seen from the LV side; ym (S), the magnetising admittance
    across one HV winding; k, the ratio of the LV winding voltage to the HV
    winding voltage at no load. The README's modelling guide derives them from
    nameplate data.

    update_transformer_parameters(z2, ym, k) changes them between solves.
    compute_open_circuit_parameters(uhv, ulv, sn) returns (no-load losses in W,
    no-load current per unit of the rated current) and
    compute_short_circuit_parameters(uhv, ulv, sn) returns (short-circuit losses
    in W, short-circuit voltage per unit), for the rated voltages uhv and ulv
    (V, line-to-line for three phases) and the rated power sn (VA). Both tests
    write test potentials onto the transformer's nodes, and a following solve
    starts from them.

    Not built directly: an instance made by calling the type holds no element.
    """
    def update_transformer_parameters(self, double complex z2, double complex ym, double complex k):
        (<TransformerBase*>_self_element(self, CyTransformer)).update_transformer_parameters(z2, ym, k)

    def compute_open_circuit_parameters(self, double uhv, double ulv, double sn):
        return (<TransformerBase*>_self_element(self, CyTransformer)).compute_open_circuit_parameters(uhv, ulv, sn)

    def compute_short_circuit_parameters(self, double uhv, double ulv, double sn):
        return (<TransformerBase*>_self_element(self, CyTransformer)).compute_short_circuit_parameters(uhv, ulv, sn)


cdef class CyThreePhaseTransformer(CyTransformer):
    """CyThreePhaseTransformer(n1, n2, whv, wlv, z2, ym, k, clock)\n--\n\nCyThreePhaseTransformer(int n1, int n2, string whv, string wlv, double complex z2, double complex ym, double k, int clock)

    A three-phase two-winding transformer given by its vector group. HV ports 0
    to n1-1: phases a, b, c, then the neutral of a star winding; LV ports n1 to
    n1+n2-1: phases a, b, c, then the neutral of a star or zigzag winding. No
    backward-forward step.

    n1: the HV ports: 3 for "D", 4 for "Y".
    n2: the LV ports: 3 for "d", 4 for "y" and "z".
    whv: the HV winding, "D" (delta) or "Y" (star).
    wlv: the LV winding, "d" (delta), "y" (star) or "z" (zigzag).
    z2: the series impedance of one LV winding (ohm).
    ym: the magnetising admittance of one HV winding (S).
    k: the ratio of the winding voltages at no load: LV winding over HV winding,
        a delta winding being at the line-to-line voltage, a star winding at
        the phase-to-neutral voltage and each half of a zigzag winding at a
        third of the line-to-line voltage. For a Dyn transformer of 11 kV /
        416 V, k = (416 / sqrt(3)) / 11000, not 416 / 11000.
    clock: the angle by which the LV side lags the HV side, in steps of 30
        degrees (Dyn11: 330 degrees, so the LV side leads by 30). Accepted:
        Dd and Dz 0, 2, 4, 6, 8, 10; Dy, Yd and Yz 1, 5, 7, 11; Yy 0, 6.
    """
    def __cinit__(self, int n1, int n2, string whv, string wlv, double complex z2, double complex ym, double k,
                  int clock):
        # The engine sizes both sides before it checks them against the windings.
        if n1 < 0 or n2 < 0:
            raise ValueError(MSG_NEGATIVE_COUNT.format("n1" if n1 < 0 else "n2", min(n1, n2)))
        _check_port_total(<long long>n1 + n2)
        self.element = new ThreePhaseTransformer(n1, n2, whv, wlv, z2, ym, k, clock)


cdef class CySingleTransformer(CyTransformer):
    """CySingleTransformer(z2, ym, k)\n--\n\nCySingleTransformer(double complex z2, double complex ym, double complex k)

    A single-phase two-winding transformer. Ports 0 and 1 are the two ends of
    the HV winding, ports 2 and 3 those of the LV winding. With U1 and U2 the HV
    and LV winding voltages (port 0 minus port 1, port 2 minus port 3), the LV
    current is (U2 - k*U1) / z2. The only transformer with a backward-forward
    step.

    z2: the series impedance of the LV winding (ohm), seen from the LV side.
    ym: the magnetising admittance across the HV winding (S).
    k: the ratio U2 / U1 at no load, the rated LV voltage over the rated HV
        voltage; a complex k also turns the LV side by its angle.
    """
    def __cinit__(self, double complex z2, double complex ym, double complex k):
        self.element = new SingleTransformer(z2, ym, k)


cdef class CyCenterTransformer(CyTransformer):
    """CyCenterTransformer(z2, ym, k)\n--\n\nCyCenterTransformer(double complex z2, double complex ym, double k)

    A single-phase transformer whose LV winding has a centre tap, feeding a
    split-phase network. Ports 0 and 1 are the ends of the HV winding; ports 2
    and 3 the ends a and b of the LV winding, port 4 its centre tap. Each half
    of the LV winding has half the ratio and half the impedance. No
    backward-forward step.

    z2: the series impedance of the whole LV winding, end to end (ohm).
    ym: the magnetising admittance across the HV winding (S).
    k: the ratio of the LV end-to-end voltage to the HV voltage at no load
        (real), for example 240/7200.
    """
    def __cinit__(self, double complex z2, double complex ym, double k):
        self.element = new CenterTransformer(z2, ym, k)


# ---------------------------------------------------------------------------
# Network and solvers

# The engine network points to the engine elements, so the network wrapper
# keeps their wrappers alive; the wrappers are released only after the
# network (no_gc_clear keeps that order under the cyclic collector too).
@cython.no_gc_clear
cdef class CyElectricalNetwork:
    """CyElectricalNetwork(elements, nb_elements)\n--\n\nCyElectricalNetwork(object[::1] elements, int nb_elements)

    The network of connected elements that a solver solves. Connect the ports
    first: the network collects the nodes when it is built, so later
    connections are not seen.

    elements: a NumPy array of dtype object holding element wrappers. Their
        order is the order of the backward-forward sweep (the feeding side
        first, each element before what it feeds) and the order of the element
        indices that CyAbstractNewton.analyse_jacobian reports.
    nb_elements: how many of them, from the first, make the network.

    An element connected to these but not among them is left out of the
    network. The network keeps its element wrappers alive.
    """
    cdef ElectricalNetwork* network
    cdef tuple elements

    def __cinit__(self, object[::1] elements, int nb_elements):
        cdef vector[Element*] engine_elements
        cdef Py_ssize_t j
        cdef list keep = []
        # Compared with the array before anything is reserved; a negative count
        # fails at the reservation.
        if nb_elements > _length(elements):
            raise ValueError(MSG_COUNT_BEYOND_ARRAY.format("nb_elements", nb_elements, "elements", _length(elements)))
        engine_elements.reserve(nb_elements)
        for j in range(nb_elements):
            item = elements[j]
            if not isinstance(item, CyElement) or (<CyElement>item).element == NULL:
                raise TypeError(MSG_BAD_ITEM.format(j, "elements", "element wrapper", type(item).__name__))
            engine_elements.push_back((<CyElement>item).element)
            keep.append(item)
        # Set first: a wrapper whose constructor fails half-way may be kept
        # alive by Python code, and must then still keep its elements alive.
        self.elements = tuple(keep)
        self.network = new ElectricalNetwork(engine_elements)

    def __dealloc__(self):
        del self.network


cdef inline ElectricalNetwork* _engine_network(CyElectricalNetwork network) except NULL:
    return <ElectricalNetwork*>_held(network, "network")


cdef AbstractSolver* _self_solver(object self, type cls) except NULL:
    _check_self(self, cls)
    return <AbstractSolver*>_held(self, "self")


# A solver points to its network, so its wrapper keeps the network wrapper
# alive and deletes the solver before letting go of it.
@cython.no_gc_clear
cdef class CyAbstractSolver:
    """CyAbstractSolver()\n--\n\nCyAbstractSolver()

    Abstract base of the solvers. solve_load_flow(max_iterations, tolerance)
    returns (iterations, error); the solver has not converged when the error is
    above the tolerance, which is not reported as an exception: compare it.
    Before it iterates, every solve refuses with RuntimeError ("1 ...", naming
    an element by its position in the network) a network with a part whose
    potentials no reference fixes or that two references fix (a delta
    potential reference on an earthed part), or with a load of power or
    current that no voltage source feeds. Ties through admittances of exactly
    zero are no ties; updates that set one to or from zero are seen at the
    next solve.

    Each solve starts from the present variables (the last solution,
    set_variables, or after reset_inputs the values at construction) with the
    present parameters. A solver links the network's nodes and parameters to
    itself when it is built: of several solvers over one network, only the
    newest sees parameter updates and the potentials that elements report.

    Not built directly: an instance made by calling the type holds no solver.
    """
    cdef AbstractSolver* solver
    cdef CyElectricalNetwork network

    def __dealloc__(self):
        cdef AbstractSolver* solver = self.solver
        self.solver = NULL
        if solver != NULL:
            with nogil:
                del solver

    def solve_load_flow(self, int max_iterations, double tolerance):
        cdef AbstractSolver* solver = _self_solver(self, CyAbstractSolver)
        cdef pair[int, double] result
        with nogil:
            result = solver.solve_load_flow(max_iterations, tolerance)
        return result

    def reset_inputs(self):
        _self_solver(self, CyAbstractSolver).reset_inputs()

    def get_variables(self):
        cdef AbstractSolver* solver = _self_solver(self, CyAbstractSolver)
        cdef cnp.ndarray out = _result(solver.independents_size(), cnp.NPY_DOUBLE)
        solver.get_variables(_double_out(out))
        return out

    def set_variables(self, double[::1] variables):
        cdef AbstractSolver* solver = _self_solver(self, CyAbstractSolver)
        _require(variables, solver.independents_size(), "variables")
        solver.set_variables(_double_data(variables))


cdef class CyAbstractNewton(CyAbstractSolver):
    """CyAbstractNewton()\n--\n\nCyAbstractNewton()

    Abstract base of the Newton solvers, which record the network's equations
    once on a tape, with the element parameters as parameters of the tape. The
    error of solve_load_flow is the largest absolute residual: node current
    balances (A) and element equations (V for sources and switches).

    get_residuals, get_jacobian and analyse_jacobian (the indices of the
    elements behind empty Jacobian columns and non-finite rows) read the state
    at the present variables; save_matrix(prefix) writes the Jacobian and the
    residuals as MatrixMarket files.

    Not built directly: an instance made by calling the type holds no solver.
    """
    def save_matrix(self, string prefix):
        cdef AbstractNewton* solver = <AbstractNewton*>_self_solver(self, CyAbstractNewton)
        with nogil:
            solver.save_matrix(prefix)

    def get_jacobian(self):
        cdef AbstractNewton* solver = <AbstractNewton*>_self_solver(self, CyAbstractNewton)
        cdef Py_ssize_t n = solver.independents_size()
        cdef cnp.ndarray out = _result(n * n, cnp.NPY_DOUBLE)
        cdef double* data = _double_out(out)
        with nogil:
            solver.get_jacobian(data)
        return out.reshape(n, n)

    def get_residuals(self):
        cdef AbstractNewton* solver = <AbstractNewton*>_self_solver(self, CyAbstractNewton)
        cdef cnp.ndarray out = _result(solver.independents_size(), cnp.NPY_DOUBLE)
        cdef double* data = _double_out(out)
        with nogil:
            solver.get_residuals(data)
        return out

    def analyse_jacobian(self):
        cdef AbstractNewton* solver = <AbstractNewton*>_self_solver(self, CyAbstractNewton)
        cdef pair[vector[int], vector[int]] result
        with nogil:
            result = solver.analyse_jacobian()
        return result


cdef class CyNewton(CyAbstractNewton):
    """CyNewton(network, optimize_tape)\n--\n\nCyNewton(CyElectricalNetwork network, bool optimize_tape)

    The Newton-Raphson solver, taking full steps.

    network: the CyElectricalNetwork to solve, kept alive by the solver.
    optimize_tape: whether to optimise the recorded tape (a slower
        construction for cheaper iterations).
    """
    def __cinit__(self, CyElectricalNetwork network, bool optimize_tape):
        cdef ElectricalNetwork* engine_network = _engine_network(network)
        cdef AbstractSolver* solver
        self.network = network
        with nogil:
            solver = new Newton(engine_network, optimize_tape)
        self.solver = solver


cdef class CyNewtonGoldstein(CyAbstractNewton):
    """CyNewtonGoldstein(network, optimize_tape, m1, m2)\n--\n\nCyNewtonGoldstein(CyElectricalNetwork network, bool optimize_tape, double m1, double m2)

    The Newton solver whose steps are damped by a Goldstein line search, for
    networks where full steps overshoot.

    network: the CyElectricalNetwork to solve, kept alive by the solver.
    optimize_tape: whether to optimise the recorded tape.
    m1, m2: the factors of the two Goldstein conditions, 0 < m1 < m2 < 1 (for
        example 0.1 and 0.9); update_params changes them.
    """
    def __cinit__(self, CyElectricalNetwork network, bool optimize_tape, double m1, double m2):
        cdef ElectricalNetwork* engine_network = _engine_network(network)
        cdef AbstractSolver* solver
        self.network = network
        with nogil:
            solver = new NewtonGoldstein(engine_network, optimize_tape, m1, m2)
        self.solver = solver

    def update_params(self, double m1, double m2):
        (<NewtonGoldstein*>_self_solver(self, CyNewtonGoldstein)).update_params(m1, m2)


cdef class CyBackwardForward(CyAbstractSolver):
    """CyBackwardForward(network)\n--\n\nCyBackwardForward(CyElectricalNetwork network)

    The backward-forward sweep: currents from the far end back to the sources,
    then potentials from the sources outward, until the largest potential change
    of a sweep (V), the error of solve_load_flow, is within the tolerance. It
    needs the elements listed from the feeding side outwards, and refuses with
    RuntimeError "2 ..." what it cannot solve (see the README).

    network: the CyElectricalNetwork to solve, kept alive by the solver.
    """
    def __cinit__(self, CyElectricalNetwork network):
        cdef ElectricalNetwork* engine_network = _engine_network(network)
        cdef AbstractSolver* solver
        self.network = network
        with nogil:
            solver = new BackwardForward(engine_network)
        self.solver = solver


# ---------------------------------------------------------------------------
# Logging

def cy_set_logging_config(str severity not None):
    cdef string level = severity.encode("utf-8")
    set_logging_config(level)
