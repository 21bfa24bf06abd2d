"""The signature `inspect` shows of each public callable is the one its calls are bound with: the
same parameters, and defaults that are the very objects an omitted argument takes."""
import inspect

import pytest

from orva import _toolkit_demo as demo
from public_callables import public_callables

P = inspect.Parameter


def shown_defaults(fn):
    params = inspect.signature(fn).parameters.values()
    positional = tuple(p.default for p in params
                       if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD) and p.default is not P.empty)
    keyword = {p.name: p.default for p in params if p.kind == P.KEYWORD_ONLY and p.default is not P.empty}
    return positional, keyword


def used_defaults(fn):
    target = inspect.unwrap(fn)
    return target.__defaults__ or (), target.__kwdefaults__ or {}


def same(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


CALLABLES = public_callables()


@pytest.mark.parametrize("label, fn", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_shown_defaults_are_the_defaults_calls_use(label, fn):
    (shown_pos, shown_kw), (used_pos, used_kw) = shown_defaults(fn), used_defaults(fn)
    assert same(shown_pos, used_pos), (shown_pos, used_pos)
    assert shown_kw.keys() == used_kw.keys() and same(list(shown_kw.values()), [used_kw[k] for k in shown_kw])


def test_a_signature_written_as_text_gives_the_call_its_defaults():
    fn = demo.defaults_seen
    assert str(inspect.signature(fn)) == "(a, b=[], *, c='x')"
    a, b, c = fn(1)
    assert b == [] and b is fn.__defaults__[0] and c == "x" and fn.__kwdefaults__ == {"c": "x"}
    assert fn(1, 2, c=3) == (1, 2, 3)
    assert demo.add.__defaults__ == (2,) and demo.add.__kwdefaults__ is None
    assert demo.with_options("n", 1, k=2) == ("n", (1,), {"k": 2})


@pytest.mark.parametrize("text, binding_default, refusal", [
    ("(a, b=2)", False, None),
    ("(a, b=2)", True, "'b' has a default in the binding too"),
    ("(a, b)", True, "'b' has a default in the binding too"),
    ("(a, c=2)", False, "parameter 1 is 'c' in the signature, 'b' in the binding"),
    ("(a)", False, "1 named parameters in the signature, 2 in the binding"),
])
def test_a_signature_text_and_its_binding_must_agree(text, binding_default, refusal):
    if refusal is None:
        fn = demo.signed(text, binding_default)
        assert fn(1) == (1, 2) and fn.__defaults__ == (2,)
    else:
        with pytest.raises(ValueError, match="^the signature of f does not match its binding: " + refusal):
            demo.signed(text, binding_default)
