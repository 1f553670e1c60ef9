"""Conformance checks of the module's observable layout."""

import meridel.vantric as mv

# The order in which the module readies its wrapper types and binds them as attributes.
TYPE_ORDER = [
    "CyElement", "CyBranch", "CySwitch", "CyOpenSwitch", "CySimplifiedLine", "CyShuntLine", "CyBus", "CyLoad",
    "CyPowerLoad", "CyDeltaPowerLoad", "CyAdmittanceLoad", "CyDeltaAdmittanceLoad", "CyCurrentLoad",
    "CyDeltaCurrentLoad", "CyLoadBalancer", "CyControl", "CyProjection", "CyFlexibleParameter", "CyFlexibleLoad",
    "CyDeltaFlexibleLoad", "CyGround", "CyPotentialRef", "CyDeltaPotentialRef", "CyVoltageSource",
    "CyDeltaVoltageSource", "CyTransformer", "CyThreePhaseTransformer", "CySingleTransformer", "CyCenterTransformer",
    "CyElectricalNetwork", "CyAbstractSolver", "CyAbstractNewton", "CyNewton", "CyNewtonGoldstein",
    "CyBackwardForward",
]


def test_types_are_bound_in_initialisation_order():
    bound = [name for name, value in vars(mv).items() if isinstance(value, type) and name.startswith("Cy")]
    assert bound == TYPE_ORDER


def test_every_base_is_bound_before_its_derived_types():
    position = {name: k for k, name in enumerate(TYPE_ORDER)}
    for name in TYPE_ORDER:
        base = getattr(mv, name).__base__
        if base is not object:
            assert position[base.__name__] < position[name]
