"""Reading the module's type stub, installed beside the compiled module."""

import ast
from pathlib import Path

import meridel.vantric as mv

STUB = Path(mv.__file__).with_name("vantric.pyi")


def stub_module():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def arguments(function):
    """Argument names of a function of the stub, in order."""
    args = function.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs), function.name
    return [a.arg for a in args.args]


def stub_classes():
    return {node.name: node for node in stub_module().body if isinstance(node, ast.ClassDef)}


def stub_methods(node):
    return {item.name: arguments(item) for item in node.body if isinstance(item, ast.FunctionDef)}
