"""The .pyi stubs installed beside the modules describe their real members."""
import ast
import pathlib
import re

import pytest


def stub_of(module):
    path = pathlib.Path(module.__file__).parent / (module.__name__.rsplit(".", 1)[1] + ".pyi")
    assert path.is_file(), f"no stub installed beside {module.__file__}"
    return ast.parse(path.read_text())


def stub_members(node):
    """name -> ("property" | "function" | "constant", parameter names) of a module or class body."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in item.decorator_list}
            if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                members[item.name] = ("property", None)
            else:
                params = [a.arg for a in item.args.posonlyargs + item.args.args + item.args.kwonlyargs]
                if item.args.vararg:
                    params.append("*" + item.args.vararg.arg)
                if item.args.kwarg:
                    params.append("**" + item.args.kwarg.arg)
                members[item.name] = ("function", params)
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = ("constant", None)
        elif isinstance(item, ast.ClassDef):
            members[item.name] = ("class", item)
    return members


def signature_text(fn):
    """A compiled function's signature text: the first line of its docstring or, for a member
    documented by its text alone (connect_quote, connect_trade), the signature its binding error
    names when it is called without arguments (which fails before anything runs)."""
    first = fn.__doc__.splitlines()[0]
    if "(" in first:
        return first
    with pytest.raises(TypeError, match="incompatible function arguments") as failed:
        fn()
    return re.search(r"^\s*1\. (\(.*\) -> .*)$", str(failed.value), re.M).group(1)


def real_params(fn):
    """Parameter names of a compiled function (a constructor forwards to the function it is
    bound to)."""
    target = fn.__self__ if fn.__name__ == "__init__" else fn
    first = signature_text(target)
    inner = first[first.index("(") + 1:first.rindex(")")]
    params = []
    for part in re.split(r",\s*(?![^<]*>)", inner):
        part = part.strip()
        if part and part != "/":
            params.append(re.split(r"[:=]", part)[0].strip())
    return ["**kwargs" if p == "**kwargs" else ("*" + p[1:] if p.startswith("*") else p) for p in params]


def compare_class(cls, stub_class, inherited=()):
    stub = stub_members(stub_class)
    attributes = {n for n, (kind, _) in stub.items() if kind == "constant"} | set(inherited)
    own = {n: v for n, v in vars(cls).items()
           if not (n.startswith("__") and n != "__init__") and n not in attributes}
    assert set(own) == {n for n, (kind, _) in stub.items() if kind != "constant"}
    for name, value in own.items():
        kind, params = stub[name]
        if isinstance(value, property):
            assert kind == "property", name
            continue
        assert kind == "function", name
        assert real_params(value) == params, name
    for name in attributes:
        assert hasattr(cls, name) or name in ("quote_ctx", "trd_ctx", "pwd_unlock", "futu_trd_env"), name


def test_brokerlink_stub(bl):
    tree = stub_of(bl)
    stub = stub_members(tree)
    public = {n for n in vars(bl) if not n.startswith("_")}
    assert public == set(stub)
    base_constants = {n for n, (kind, _) in stub_members(stub["FutuGateway"][1]).items()
                      if kind == "constant"}
    for name, (kind, detail) in stub.items():
        value = getattr(bl, name)
        if kind == "class":
            compare_class(value, detail, base_constants)
        elif kind == "function":
            assert real_params(value) == detail, name


def test_tariffcard_stub():
    from tarnvek_trader.gateways.cqg import tariffcard
    stub = stub_members(stub_of(tariffcard))
    assert {n for n in vars(tariffcard) if not n.startswith("_")} == set(stub) == {"CQGFees"}
    init = stub_members(stub["CQGFees"][1])["__init__"]
    assert init == ("function", ["self", "*deals"])
    import inspect
    assert str(inspect.signature(tariffcard.CQGFees.__init__)) == "(self, /, *deals)"
