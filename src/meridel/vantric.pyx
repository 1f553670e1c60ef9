# distutils: language = c++
# cython: language_level=3, embedsignature=True, freethreading_compatible=True, autotestdict=False
#
# cython: c_string_type=unicode, c_string_encoding=utf8
#
# Python wrappers of the engine: one wrapper type per engine class, each owning
# one engine object. Arguments are checked here before they reach the engine,
# which trusts its callers with array lengths, port indices and pointers.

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
    def __cinit__(self, int n):
        _check_count(n)
        _check_port_total(2 * <long long>n)
        self.element = new Switch(n)


cdef class CyOpenSwitch(CyBranch):
    def __cinit__(self, int n):
        _check_count(n)
        _check_port_total(2 * <long long>n)
        self.element = new OpenSwitch(n)


cdef class CySimplifiedLine(CyBranch):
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
    def __cinit__(self, int n, double complex[::1] potentials):
        _check_count(n)
        _require(potentials, n, "potentials")
        self.element = new Bus(n, _complex_data(potentials))

    def initialize_potentials(self, double complex[::1] potentials):
        cdef Bus* this = <Bus*>_self_element(self, CyBus)
        _require(potentials, this.ports.size(), "potentials")
        this.initialize_potentials(_complex_data(potentials))


cdef class CyLoad(CyElement):
    def get_inner_currents(self, int size):
        cdef LoadBase* this = <LoadBase*>_self_element(self, CyLoad)
        _check_least(size, <Py_ssize_t>this.inner_current_count(), "size")
        cdef cnp.ndarray out = _result(size, cnp.NPY_COMPLEX128)
        this.get_inner_currents(_complex_out(out))
        return out


# Loads: star loads read one value per phase (n-1), delta loads one per branch (n).

cdef class CyPowerLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] powers):
        _check_count(n)
        _require(powers, n - 1, "powers")
        self.element = new PowerLoad(n, _complex_data(powers))

    def update_powers(self, double complex[::1] powers):
        cdef PowerLoad* this = <PowerLoad*>_self_element(self, CyPowerLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))


cdef class CyDeltaPowerLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] powers):
        _check_count(n)
        _require(powers, n, "powers")
        self.element = new DeltaPowerLoad(n, _complex_data(powers))

    def update_powers(self, double complex[::1] powers):
        cdef DeltaPowerLoad* this = <DeltaPowerLoad*>_self_element(self, CyDeltaPowerLoad)
        _require(powers, this.powers.size(), "powers")
        this.update_powers(_complex_data(powers))


cdef class CyAdmittanceLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] admittances):
        _check_count(n)
        _require(admittances, n - 1, "admittances")
        self.element = new AdmittanceLoad(n, _complex_data(admittances))

    def update_admittances(self, double complex[::1] admittances):
        cdef AdmittanceLoad* this = <AdmittanceLoad*>_self_element(self, CyAdmittanceLoad)
        _require(admittances, this.admittances.size(), "admittances")
        this.update_admittances(_complex_data(admittances))


cdef class CyDeltaAdmittanceLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] admittances):
        _check_count(n)
        _require(admittances, n, "admittances")
        self.element = new DeltaAdmittanceLoad(n, _complex_data(admittances))

    def update_admittances(self, double complex[::1] admittances):
        cdef DeltaAdmittanceLoad* this = <DeltaAdmittanceLoad*>_self_element(self, CyDeltaAdmittanceLoad)
        _require(admittances, this.admittances.size(), "admittances")
        this.update_admittances(_complex_data(admittances))


cdef class CyCurrentLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] currents):
        _check_count(n)
        _require(currents, n - 1, "currents")
        self.element = new CurrentLoad(n, _complex_data(currents))

    def update_currents(self, double complex[::1] currents):
        cdef CurrentLoad* this = <CurrentLoad*>_self_element(self, CyCurrentLoad)
        _require(currents, this.currents.size(), "currents")
        this.update_currents(_complex_data(currents))


cdef class CyDeltaCurrentLoad(CyLoad):
    def __cinit__(self, int n, double complex[::1] currents):
        _check_count(n)
        _require(currents, n, "currents")
        self.element = new DeltaCurrentLoad(n, _complex_data(currents))

    def update_currents(self, double complex[::1] currents):
        cdef DeltaCurrentLoad* this = <DeltaCurrentLoad*>_self_element(self, CyDeltaCurrentLoad)
        _require(currents, this.currents.size(), "currents")
        this.update_currents(_complex_data(currents))


cdef class CyLoadBalancer(CyLoad):
    def __cinit__(self, double complex z2, double complex ym, double k):
        self.element = new LoadBalancer(z2, ym, k)


# ---------------------------------------------------------------------------
# Control laws of flexible loads

cdef class CyControl:
    cdef Control* control

    def __cinit__(self, string t, double u_min, double u_down, double u_up, double u_max, double alpha,
                  double epsilon):
        self.control = new Control(t, u_min, u_down, u_up, u_max, alpha, epsilon)

    def __dealloc__(self):
        del self.control


cdef class CyProjection:
    cdef Projection* projection

    def __cinit__(self, string t, double alpha, double epsilon):
        self.projection = new Projection(t, alpha, epsilon)

    def __dealloc__(self):
        del self.projection


cdef class CyFlexibleParameter:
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
    def __cinit__(self, *args, **kwargs):
        self.element = new Ground()


cdef class CyPotentialRef(CyElement):
    def __cinit__(self, *args, **kwargs):
        self.element = new PotentialRef()

    def get_current(self):
        return (<PotentialRef*>_self_element(self, CyPotentialRef)).get_current()


cdef class CyDeltaPotentialRef(CyElement):
    def __cinit__(self, int n):
        self.element = new DeltaPotentialRef(n)

    def get_current(self):
        return (<DeltaPotentialRef*>_self_element(self, CyDeltaPotentialRef)).get_current()


cdef class CyVoltageSource(CyElement):
    def __cinit__(self, int n, double complex[::1] voltages):
        _check_count(n)
        _require(voltages, n - 1, "voltages")
        self.element = new VoltageSource(n, _complex_data(voltages))

    def update_voltages(self, double complex[::1] voltages):
        cdef VoltageSource* this = <VoltageSource*>_self_element(self, CyVoltageSource)
        _require(voltages, this.voltages.size(), "voltages")
        this.update_voltages(_complex_data(voltages))


cdef class CyDeltaVoltageSource(CyElement):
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
    def update_transformer_parameters(self, double complex z2, double complex ym, double complex k):
        (<TransformerBase*>_self_element(self, CyTransformer)).update_transformer_parameters(z2, ym, k)

    def compute_open_circuit_parameters(self, double uhv, double ulv, double sn):
        return (<TransformerBase*>_self_element(self, CyTransformer)).compute_open_circuit_parameters(uhv, ulv, sn)

    def compute_short_circuit_parameters(self, double uhv, double ulv, double sn):
        return (<TransformerBase*>_self_element(self, CyTransformer)).compute_short_circuit_parameters(uhv, ulv, sn)


cdef class CyThreePhaseTransformer(CyTransformer):
    def __cinit__(self, int n1, int n2, string whv, string wlv, double complex z2, double complex ym, double k,
                  int clock):
        # The engine sizes both sides before it checks them against the windings.
        if n1 < 0 or n2 < 0:
            raise ValueError(MSG_NEGATIVE_COUNT.format("n1" if n1 < 0 else "n2", min(n1, n2)))
        _check_port_total(<long long>n1 + n2)
        self.element = new ThreePhaseTransformer(n1, n2, whv, wlv, z2, ym, k, clock)


cdef class CySingleTransformer(CyTransformer):
    def __cinit__(self, double complex z2, double complex ym, double complex k):
        self.element = new SingleTransformer(z2, ym, k)


cdef class CyCenterTransformer(CyTransformer):
    def __cinit__(self, double complex z2, double complex ym, double k):
        self.element = new CenterTransformer(z2, ym, k)


# ---------------------------------------------------------------------------
# Network and solvers

# The engine network points to the engine elements, so the network wrapper
# keeps their wrappers alive; the wrappers are released only after the
# network (no_gc_clear keeps that order under the cyclic collector too).
@cython.no_gc_clear
cdef class CyElectricalNetwork:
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
    def __cinit__(self, CyElectricalNetwork network, bool optimize_tape):
        cdef ElectricalNetwork* engine_network = _engine_network(network)
        cdef AbstractSolver* solver
        self.network = network
        with nogil:
            solver = new Newton(engine_network, optimize_tape)
        self.solver = solver


cdef class CyNewtonGoldstein(CyAbstractNewton):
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
