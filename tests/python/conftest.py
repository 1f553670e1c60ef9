import pytest

from circuits import SOLVERS


@pytest.fixture(params=sorted(SOLVERS))
def make_solver(request):
    """Each of the three solvers (the Newton solver with and without tape optimisation)."""
    return SOLVERS[request.param]
