# Declarations of the engine's C++ classes that the extension module uses.
# Complex numbers cross as `double complex`, which Cython maps to
# std::complex<double> in C++ mode.

from libcpp cimport bool
from libcpp.pair cimport pair
from libcpp.string cimport string
from libcpp.vector cimport vector


# Every engine call is declared with this translation of its C++ exceptions.
cdef extern from "meridel/exceptions.hpp":
    void translate_engine_exception()


cdef extern from "elements/advariable.hpp":
    cdef cppclass ComplexVariables:
        size_t size()


cdef extern from "elements/element.hpp":
    cdef cppclass Port:
        pass

    cdef cppclass Element:
        vector[Port] ports
        void connect(const Element& other, const vector[pair[int, int]]& pairs) except +translate_engine_exception nogil
        void connect_ports(const int* indices, int n) except +translate_engine_exception nogil
        void disconnect() except +translate_engine_exception nogil
        void get_potentials(int n, double complex* out) except +translate_engine_exception nogil
        void get_currents(int n, double complex* out) except +translate_engine_exception nogil
        double complex get_port_potential(int index) except +translate_engine_exception nogil
        double complex get_port_current(int index) except +translate_engine_exception nogil


cdef extern from "elements/branch.hpp":
    cdef cppclass Branch(Element):
        vector[Port*] side1
        vector[Port*] side2
        void connect_side(const Element& other, const vector[pair[int, int]]& pairs, bool beginning) except +translate_engine_exception nogil
        void get_side_potentials(int n1, int n2, double complex* out1, double complex* out2) except +translate_engine_exception nogil
        void get_side_currents(int n1, int n2, double complex* out1, double complex* out2) except +translate_engine_exception nogil


cdef extern from "elements/bus.hpp":
    cdef cppclass Bus(Element):
        Bus(int n, const double complex* potentials) except +translate_engine_exception
        void initialize_potentials(const double complex* potentials) except +translate_engine_exception nogil

    cdef cppclass Ground(Element):
        Ground() except +translate_engine_exception


cdef extern from "elements/potential_ref.hpp":
    cdef cppclass PotentialRef(Element):
        PotentialRef() except +translate_engine_exception
        double complex get_current() except +translate_engine_exception nogil

    cdef cppclass DeltaPotentialRef(Element):
        DeltaPotentialRef(int n) except +translate_engine_exception
        double complex get_current() except +translate_engine_exception nogil


cdef extern from "elements/load.hpp":
    cdef cppclass LoadBase(Element):
        void get_inner_currents(double complex* out) except +translate_engine_exception nogil
        size_t inner_current_count() except +translate_engine_exception nogil


cdef extern from "elements/power_load.hpp":
    cdef cppclass PowerLoad(LoadBase):
        PowerLoad(int n, const double complex* powers) except +translate_engine_exception
        ComplexVariables powers
        void update_powers(const double complex* values) except +translate_engine_exception nogil

    cdef cppclass DeltaPowerLoad(LoadBase):
        DeltaPowerLoad(int n, const double complex* powers) except +translate_engine_exception
        ComplexVariables powers
        void update_powers(const double complex* values) except +translate_engine_exception nogil


cdef extern from "elements/current_load.hpp":
    cdef cppclass CurrentLoad(LoadBase):
        CurrentLoad(int n, const double complex* currents) except +translate_engine_exception
        ComplexVariables currents
        void update_currents(const double complex* values) except +translate_engine_exception nogil

    cdef cppclass DeltaCurrentLoad(LoadBase):
        DeltaCurrentLoad(int n, const double complex* currents) except +translate_engine_exception
        ComplexVariables currents
        void update_currents(const double complex* values) except +translate_engine_exception nogil


cdef extern from "elements/admittance_load.hpp":
    cdef cppclass AdmittanceLoad(LoadBase):
        AdmittanceLoad(int n, const double complex* admittances) except +translate_engine_exception
        ComplexVariables admittances
        void update_admittances(const double complex* values) except +translate_engine_exception nogil

    cdef cppclass DeltaAdmittanceLoad(LoadBase):
        DeltaAdmittanceLoad(int n, const double complex* admittances) except +translate_engine_exception
        ComplexVariables admittances
        void update_admittances(const double complex* values) except +translate_engine_exception nogil


cdef extern from "elements/load_balancer.hpp":
    cdef cppclass LoadBalancer(LoadBase):
        LoadBalancer(const double complex& z2, const double complex& ym, double k) except +translate_engine_exception


cdef extern from "elements/control.hpp":
    cdef cppclass Control:
        Control(const string& t, double u_min, double u_down, double u_up, double u_max, double alpha,
                double epsilon) except +translate_engine_exception

    cdef cppclass Projection:
        Projection(const string& t, double alpha, double epsilon) except +translate_engine_exception

    cdef cppclass FlexibleParameter:
        FlexibleParameter(const Control& control_p, const Control& control_q, const Projection& projection,
                          double s_max, double q_min, double q_max) except +translate_engine_exception
        void update_parameters(double s_max, double q_min, double q_max) except +translate_engine_exception nogil
        # The plain instance of the template.
        double complex compute_power "compute_power<std::complex<double> >"(double x,
                                                                           double complex s_th) except +translate_engine_exception nogil


cdef extern from "elements/flexible_load.hpp":
    cdef cppclass FlexibleLoad(LoadBase):
        FlexibleLoad(int n, const double complex* powers, vector[FlexibleParameter*] parameters) except +translate_engine_exception
        ComplexVariables powers
        void update_powers(const double complex* values) except +translate_engine_exception nogil
        void get_powers(double complex* out) except +translate_engine_exception nogil

    cdef cppclass DeltaFlexibleLoad(LoadBase):
        DeltaFlexibleLoad(int n, const double complex* powers, vector[FlexibleParameter*] parameters) except +translate_engine_exception
        ComplexVariables powers
        void update_powers(const double complex* values) except +translate_engine_exception nogil
        void get_powers(double complex* out) except +translate_engine_exception nogil


cdef extern from "elements/voltage_source.hpp":
    cdef cppclass VoltageSource(Element):
        VoltageSource(int n, const double complex* voltages) except +translate_engine_exception
        ComplexVariables voltages
        void update_voltages(const double complex* values) except +translate_engine_exception nogil

    cdef cppclass DeltaVoltageSource(Element):
        DeltaVoltageSource(int n, const double complex* voltages) except +translate_engine_exception
        ComplexVariables voltages
        void update_voltages(const double complex* values) except +translate_engine_exception nogil


cdef extern from "elements/switch.hpp":
    cdef cppclass Switch(Branch):
        Switch(int n) except +translate_engine_exception

    cdef cppclass OpenSwitch(Branch):
        OpenSwitch(int n) except +translate_engine_exception


cdef extern from "elements/simplified_line.hpp":
    cdef cppclass SimplifiedLine(Branch):
        SimplifiedLine(int n, const double complex* z_line) except +translate_engine_exception
        void update_line_parameters(const double complex* z_line) except +translate_engine_exception nogil


cdef extern from "elements/shunt_line.hpp":
    cdef cppclass ShuntLine(Branch):
        ShuntLine(int n, const double complex* y_shunt, const double complex* z_line) except +translate_engine_exception
        void update_line_parameters(const double complex* y_shunt, const double complex* z_line) except +translate_engine_exception nogil
        int n


cdef extern from "elements/transformer.hpp":
    cdef cppclass TransformerBase(Branch):
        pair[double, double] compute_open_circuit_parameters(double uhv, double ulv, double sn) except +translate_engine_exception nogil
        pair[double, double] compute_short_circuit_parameters(double uhv, double ulv, double sn) except +translate_engine_exception nogil
        void update_transformer_parameters(const double complex& z2, const double complex& ym,
                                           double complex k) except +translate_engine_exception nogil


cdef extern from "elements/single_transformer.hpp":
    cdef cppclass SingleTransformer(TransformerBase):
        SingleTransformer(const double complex& z2, const double complex& ym, double complex k) except +translate_engine_exception


cdef extern from "elements/center_transformer.hpp":
    cdef cppclass CenterTransformer(TransformerBase):
        CenterTransformer(const double complex& z2, const double complex& ym, double k) except +translate_engine_exception


cdef extern from "elements/three_phase_transformer.hpp":
    cdef cppclass ThreePhaseTransformer(TransformerBase):
        ThreePhaseTransformer(int n1, int n2, const string& whv, const string& wlv, const double complex& z2,
                              const double complex& ym, double k, int clock) except +translate_engine_exception


cdef extern from "network/network.hpp":
    cdef cppclass ElectricalNetwork:
        ElectricalNetwork(vector[Element*] elements) except +translate_engine_exception


cdef extern from "solvers/solver.hpp":
    cdef cppclass AbstractSolver:
        pair[int, double] solve_load_flow(int max_iterations, double tolerance) except +translate_engine_exception nogil
        void reset_inputs() except +translate_engine_exception nogil
        void get_variables(double* out) except +translate_engine_exception nogil
        void set_variables(const double* values) except +translate_engine_exception nogil
        int independents_size() nogil

    cdef cppclass BackwardForward(AbstractSolver):
        BackwardForward(ElectricalNetwork* network) except +translate_engine_exception nogil


cdef extern from "solvers/newton.hpp":
    cdef cppclass AbstractNewton(AbstractSolver):
        void get_residuals(double* out) except +translate_engine_exception nogil
        void get_jacobian(double* out) except +translate_engine_exception nogil
        pair[vector[int], vector[int]] analyse_jacobian() except +translate_engine_exception nogil
        void save_matrix(const string& prefix) except +translate_engine_exception nogil

    cdef cppclass Newton(AbstractNewton):
        Newton(ElectricalNetwork* network, bool optimize_tape) except +translate_engine_exception nogil

    cdef cppclass NewtonGoldstein(AbstractNewton):
        NewtonGoldstein(ElectricalNetwork* network, bool optimize_tape, double m1, double m2) except +translate_engine_exception nogil
        void update_params(double m1, double m2) except +translate_engine_exception nogil


cdef extern from "solvers/cppad_threads.hpp":
    void setup_differentiation_threads "cppad_threads::setup"() except +translate_engine_exception


cdef extern from "logging/logging.hpp":
    void set_logging_config(const string& severity) except +translate_engine_exception nogil
