"""What a user learns from help(): every type's documentation opens with its constructor, typed
like the method signatures, then tells what each argument means; inspect.signature and help()
show the constructor's arguments."""

import inspect
import pydoc
import re

import pytest

import meridel.vantric as mv
from stub_reader import stub_classes, stub_methods

CLASSES = stub_classes()
TYPES = sorted(name for name, value in vars(mv).items() if isinstance(value, type))
ABSTRACT = {"CyElement", "CyBranch", "CyLoad", "CyTransformer", "CyAbstractSolver", "CyAbstractNewton"}
# Argument types as the method signatures name them.
TYPE_WORDS = r"(int|double|double complex|bool|string|object\[::1\]|double complex\[::1\]|Cy\w+)"


def constructor_names(name):
    return stub_methods(CLASSES[name])["__init__"][1:]


def typed_signature(name):
    """The first line of a type's documentation, split into (type, argument) pairs."""
    first = getattr(mv, name).__doc__.split("\n", 1)[0]
    match = re.fullmatch(rf"{name}\((.*)\)", first)
    assert match, first
    return [re.fullmatch(rf"{TYPE_WORDS} (\w+)", part).groups() for part in match.group(1).split(", ") if part]


def test_the_module_has_an_overview():
    assert mv.__doc__ and "solve_load_flow" in mv.__doc__ and "CyElectricalNetwork" in mv.__doc__


@pytest.mark.parametrize("name", TYPES)
def test_documentation_opens_with_the_typed_constructor(name):
    assert [argument for _, argument in typed_signature(name)] == constructor_names(name)
    assert list(inspect.signature(getattr(mv, name)).parameters) == constructor_names(name)


@pytest.mark.parametrize("name", sorted(set(TYPES) - ABSTRACT))
def test_help_shows_the_constructor_and_explains_each_argument(name):
    cls = getattr(mv, name)
    names = constructor_names(name)
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"{name}({', '.join(names)})" in shown
    assert cls.__doc__.split("\n", 1)[0] in shown
    # Each argument is explained on a line of its own: "name: ..." or "a, b: ...".
    explained = {word for line in inspect.getdoc(cls).splitlines()
                 if (m := re.match(r"(\w+(?:, \w+)*): ", line)) for word in m.group(1).split(", ")}
    assert set(names) <= explained


@pytest.mark.parametrize("name", sorted(ABSTRACT))
def test_abstract_types_say_they_are_not_built_directly(name):
    assert "Not built directly" in getattr(mv, name).__doc__
