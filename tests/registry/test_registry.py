import asyncio
import functools
import json
import math
import os
import random
import subprocess
import sys
import time

import pytest
import semver

from velto_agents._native import errors, registry

KINDS = ["tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set"]
UNGATED_KEYS = ["id", "version", "payload", "published_at_ms"]


@pytest.fixture
def reg():
    return registry.Registry()


# ---- ArtifactKind and EvalSummary ---------------------------------------------------


def test_artifact_kind_names_reprs_and_equality():
    statics = [getattr(registry.ArtifactKind, name)() for name in KINDS]
    assert [k.name for k in statics] == KINDS
    assert [registry.ArtifactKind(name) for name in KINDS] == statics
    assert repr(registry.ArtifactKind.skill()) == 'ArtifactKind("skill")'
    assert len(set(statics)) == 7
    assert registry.ArtifactKind("skill") == registry.ArtifactKind.skill()
    assert registry.ArtifactKind.skill() != registry.ArtifactKind.agent()
    assert (registry.ArtifactKind.skill() == "skill") is False
    assert (registry.ArtifactKind.skill() != "skill") is True
    with pytest.raises(TypeError):
        registry.ArtifactKind.skill() < registry.ArtifactKind.agent()


@pytest.mark.parametrize("name,error,message", [
    ("Skill", ValueError, 'unknown artifact kind: "Skill"'),
    ("", ValueError, 'unknown artifact kind: ""'),
    ('a"\n', ValueError, 'unknown artifact kind: "a\\"\\n"'),
    (1, TypeError, "name"),
])
def test_artifact_kind_refusals(name, error, message):
    with pytest.raises(error) as info:
        registry.ArtifactKind(name)
    assert message in str(info.value)


def test_artifact_kind_hash_is_siphash_of_the_ordinal():
    # CPython hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 gives the zero key.
    code = "print([hash(i.to_bytes(8, 'little')) for i in range(7)])"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    expected = json.loads(out.stdout)
    assert [hash(getattr(registry.ArtifactKind, name)()) for name in KINDS] == expected


def test_eval_summary():
    s = registry.EvalSummary(0.9)
    assert repr(s) == "EvalSummary(pass_rate=0.900)"
    assert s.pass_rate == 0.8999999761581421
    assert registry.EvalSummary(1).pass_rate == 1.0
    assert repr(registry.EvalSummary(0.0005)) == "EvalSummary(pass_rate=0.001)"
    with pytest.raises(TypeError, match="pass_rate"):
        registry.EvalSummary("0.9")


def test_classes_are_final_and_record_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for ArtifactRecord$"):
        registry.ArtifactRecord()
    assert registry.__all__ == ["ArtifactKind", "ArtifactRecord", "EvalSummary", "Registry"]
    for cls in (registry.ArtifactKind, registry.ArtifactRecord, registry.EvalSummary, registry.Registry):
        assert cls.__module__ == "velto_agents._native.registry"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert registry.Registry.latest.__doc__ == "Get the highest version, or `None`."


# ---- ArtifactRecord through the test extension ------------------------------------------


def test_artifact_record_getters_repr_and_dict(testext):
    r = testext.make_artifact_record("skill", "a1", "0.6.0", {"b": 1, "a": [True, None]}, 1234, 0.9, 0.85)
    assert repr(r) == 'ArtifactRecord(kind="skill", id="a1", version="0.6.0")'
    assert type(r) is registry.ArtifactRecord and type(r.kind) is registry.ArtifactKind
    assert r.kind.name == "skill" and repr(r.kind) == 'ArtifactKind("skill")'
    assert (r.id, r.version, r.published_at_ms) == ("a1", "0.6.0", 1234)
    assert r.baseline_pass_rate == 0.8999999761581421
    assert r.current_pass_rate == 0.8500000238418579
    assert list(r.payload()) == ["a", "b"]
    d = r.to_dict()
    assert list(d) == ["kind", "id", "version", "payload", "published_at_ms",
                       "baseline_pass_rate", "current_pass_rate"]
    assert d["kind"] == "skill" and d["payload"] == {"a": [True, None], "b": 1}

    bare = testext.make_artifact_record("harness_set", "x", "1.0.0-rc.1+b7", None, -5)
    assert bare.baseline_pass_rate is None and bare.current_pass_rate is None
    assert list(bare.to_dict()) == ["kind"] + UNGATED_KEYS
    assert bare.version == "1.0.0-rc.1+b7"


def test_artifact_record_payload_failure_raises(testext, monkeypatch):
    r = testext.make_artifact_record("agent", "x", "1.0.0", [1], 0)

    def broken(text):
        raise OSError("loads down")

    monkeypatch.setattr(json, "loads", broken)
    with pytest.raises(OSError, match="loads down"):
        r.payload()
    with pytest.raises(OSError, match="loads down"):
        r.to_dict()


# ---- publish and lookups -----------------------------------------------------------------


def test_republish_replaces_payload_and_timestamp(reg):
    reg.publish("skill", "a", "1.0.0", {"n": 1})
    first = reg.get("skill", "a", "1.0.0")
    time.sleep(0.005)
    reg.publish("skill", "a", "1.0.0", {"n": 2})
    second = reg.get("skill", "a", "1.0.0")
    assert second["payload"] == {"n": 2}
    assert second["published_at_ms"] >= first["published_at_ms"]
    assert list(second) == UNGATED_KEYS
    assert [d["payload"] for d in reg.list("skill")] == [{"n": 2}]


def test_keys_are_exact(reg):
    reg.publish("skill", "Agent-1", "1.0.0", 1)
    reg.publish("skill", "Agent-1", "1.0.0+build.7", 2)
    assert reg.get("skill", "agent-1", "1.0.0") is None
    assert reg.get("persona", "Agent-1", "1.0.0") is None
    assert reg.get("skill", "Agent-1", "1.0.0")["payload"] == 1
    assert reg.get("skill", "Agent-1", "1.0.0+build.7")["payload"] == 2
    assert len(reg.list("skill")) == 2
    assert reg.list("agent") == []
    assert reg.latest("persona", "Agent-1") is None


def test_payload_round_trip_with_sorted_keys(reg):
    payload = {"z": [1, -2, 2**64 - 1, 1.5, "t", True, None, {"b": {}, "a": []}], "a": {"y": 0, "x": -(2**63)}}
    reg.publish("agent", "p", "1.0.0", payload)
    got = reg.get("agent", "p", "1.0.0")["payload"]
    assert got == payload
    assert list(got) == ["a", "z"] and list(got["a"]) == ["x", "y"]


def test_unconvertible_payload_is_left_out_of_the_lookup_dict(reg, monkeypatch):
    reg.publish_gated("agent", "p", "1.0.0", [1], 0.9, 0.8)

    def broken(text):
        raise OSError("loads down")

    monkeypatch.setattr(json, "loads", broken)
    assert list(reg.get("agent", "p", "1.0.0")) == [
        "id", "version", "published_at_ms", "baseline_pass_rate", "current_pass_rate"]
    assert "payload" not in reg.latest("agent", "p")
    assert "payload" not in reg.list("agent")[0]


@pytest.mark.parametrize("call", [
    lambda r: r.publish("Skill", "a", "bad", object()),
    lambda r: r.publish_gated("Skill", "a", "bad", object(), 0.5),
    lambda r: r.get("Skill", "a", "bad"),
    lambda r: r.latest("Skill", "a"),
    lambda r: r.list("Skill"),
])
def test_bad_kind_first(reg, call):
    with pytest.raises(ValueError, match='^unknown artifact kind: "Skill"$'):
        call(reg)


@pytest.mark.parametrize("args,error,match", [
    (("skill", "a", "1.0", object()), ValueError, "unexpected end of input while parsing minor"),
    (("skill", "a", "1.0.0", object()), TypeError, "not JSON serializable"),
    (("skill", "a", "1.0.0", float("nan")), RuntimeError, "at line 1 column"),
    ((registry.ArtifactKind.skill(), "a", "1.0.0", 1), TypeError, "kind"),
    (("skill", 1, "1.0.0", 1), TypeError, "'id'"),
    (("skill", "a", None, 1), TypeError, "version"),
])
def test_publish_argument_errors(reg, args, error, match):
    with pytest.raises(error, match=match):
        reg.publish(*args)
    assert reg.list("skill") == []


def test_keywords(reg):
    reg.publish(kind="tool_set", id="t", version="2.0.0", payload={})
    reg.publish_gated(kind="tool_set", id="t", version="3.0.0", payload={}, current_pass_rate=1,
                      baseline_pass_rate=None, tolerance=0)
    assert reg.latest(id="t", kind="tool_set")["version"] == "3.0.0"


# ---- version order ----------------------------------------------------------------------------


@pytest.mark.parametrize("lower,higher", [
    ("1.0.0", "1.0.0+build.2"),
    ("1.0.0+1", "1.0.0+01"),
    ("1.0.0-rc.1", "1.0.0"),
    ("1.9.0", "1.10.0"),
    ("1.0.0-alpha.9", "1.0.0-alpha.10"),
    ("1.0.0-alpha.1", "1.0.0-alpha.beta"),
    ("1.0.0-alpha", "1.0.0-alpha.1"),
])
def test_latest_pairs(reg, lower, higher):
    reg.publish("agent", "x", higher, "h")
    reg.publish("agent", "x", lower, "l")
    assert reg.latest("agent", "x")["version"] == higher
    assert reg.latest("agent", "y") is None


def random_version(rng, with_build):
    text = ".".join(str(rng.choice([0, 1, 2, 10, rng.randrange(1000)])) for _ in range(3))
    if rng.random() < 0.5:
        ids = [rng.choice(["alpha", "beta", "rc", "a-1", str(rng.randrange(20)), "0", "x" * rng.randrange(1, 3)])
               for _ in range(rng.randrange(1, 4))]
        text += "-" + ".".join(ids)
    if with_build and rng.random() < 0.6:
        ids = [rng.choice(["b", "build", "0", "00", "01", "1", "7", "exp-sha", str(rng.randrange(100))])
               for _ in range(rng.randrange(1, 4))]
        text += "+" + ".".join(ids)
    return text


@pytest.mark.parametrize("seed", range(20))
def test_latest_matches_semver_precedence(seed):
    rng = random.Random(seed)
    versions = {random_version(rng, with_build=False) for _ in range(rng.randrange(1, 40))}
    reg = registry.Registry()
    for v in versions:
        reg.publish("workflow", "w", v, v)
    best = max(versions, key=semver.Version.parse)
    assert reg.latest("workflow", "w")["version"] == best


def build_key(build):
    # Build metadata as a final key: none lowest; numeric identifiers by value,
    # then fewer digits first; numeric before alphanumeric; alphanumeric in
    # ASCII order; a shorter list lower when the shared part is equal.
    if build is None:
        return (0,)
    ids = []
    for ident in build.split("."):
        if ident.isdigit():
            ids.append((0, int(ident), len(ident), ""))
        else:
            ids.append((1, 0, 0, ident))
    return (1, ids)


def full_key(text):
    v = semver.Version.parse(text)
    return functools.cmp_to_key(lambda a, b: a.compare(b))(v), build_key(v.build)


@pytest.mark.parametrize("seed", range(20))
def test_latest_breaks_ties_by_build_metadata(seed):
    rng = random.Random(1000 + seed)
    cores = [random_version(rng, with_build=False) for _ in range(3)]
    versions = set()
    for _ in range(rng.randrange(2, 30)):
        version = rng.choice(cores)
        if rng.random() < 0.8:
            ids = [rng.choice(["b", "0", "00", "01", "1", "7", "a-b", "10"]) for _ in range(rng.randrange(1, 4))]
            version += "+" + ".".join(ids)
        versions.add(version)
    reg = registry.Registry()
    for v in versions:
        reg.publish("harness", "h", v, v)
    best = max(versions, key=full_key)
    assert reg.latest("harness", "h")["version"] == best
    assert sorted(d["version"] for d in reg.list("harness")) == sorted(versions)


# ---- the regression gate ------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize("current,baseline,tolerance,refusal", [
    (0.85, 0.9, None, None),
    (0.84, 0.9, None, "policy denied: regression: pass_rate 0.840 < baseline 0.900 - tol 0.050"),
    (0.95, 0.9, -0.1, "policy denied: regression: pass_rate 0.950 < baseline 0.900 - tol -0.100"),
    (0.96, 0.9, -0.05, None),
    (0.0, None, None, None),
    (NAN, 0.9, None, None),
    (0.1, NAN, None, None),
    (0.1, 0.9, NAN, None),
])
def test_gate(reg, current, baseline, tolerance, refusal):
    kwargs = {} if tolerance is None else {"tolerance": tolerance}
    if refusal:
        with pytest.raises(errors.RegistryError) as info:
            reg.publish_gated("skill", "s", "1.0.0", {"p": 1}, current, baseline, **kwargs)
        assert str(info.value) == refusal
        assert reg.get("skill", "s", "1.0.0") is None
        return
    reg.publish_gated("skill", "s", "1.0.0", {"p": 1}, current, baseline, **kwargs)
    d = reg.get("skill", "s", "1.0.0")
    if baseline is None:
        assert list(d) == UNGATED_KEYS + ["current_pass_rate"]
    else:
        assert list(d) == UNGATED_KEYS + ["baseline_pass_rate", "current_pass_rate"]
        assert math.isnan(d["baseline_pass_rate"]) == math.isnan(baseline)
    assert math.isnan(d["current_pass_rate"]) == math.isnan(current)
    if not math.isnan(current):
        assert d["current_pass_rate"] == pytest.approx(current, abs=1e-7)


def test_gate_refusal_keeps_the_earlier_record(reg):
    reg.publish("skill", "s", "1.0.0", "old")
    with pytest.raises(errors.RegistryError):
        reg.publish_gated("skill", "s", "1.0.0", "new", 0.1, 0.9)
    assert reg.get("skill", "s", "1.0.0")["payload"] == "old"
    assert issubclass(errors.RegistryError, errors.AgentError)


@pytest.mark.parametrize("kwargs,name", [
    ({"current_pass_rate": "high"}, "current_pass_rate"),
    ({"current_pass_rate": 0.9, "baseline_pass_rate": "x"}, "baseline_pass_rate"),
    ({"current_pass_rate": 0.9, "tolerance": None}, "tolerance"),
])
def test_gate_number_errors(reg, kwargs, name):
    with pytest.raises(TypeError, match=name):
        reg.publish_gated("Skill", "s", "bad", {}, **kwargs)  # numbers are read before the kind


# ---- publish_async ----------------------------------------------------------------------------------


async def test_publish_async_takes_its_time_in_the_body(reg, testext):
    # Occupy every worker, so that the publish body runs only after they are free.
    spinners = [testext.spin_value(None, 300) for _ in range(os.cpu_count() * 2)]
    before_call = int(time.time() * 1000)
    first = reg.publish_async("agent", "a", "1.0.0", {"n": 1})
    await asyncio.gather(*spinners)
    await first
    second = reg.publish_async("agent", "a", "1.0.0", {"n": 2})
    await second
    d = reg.get("agent", "a", "1.0.0")
    assert d["payload"] == {"n": 2}
    assert d["published_at_ms"] >= before_call + 250


async def test_publish_async_argument_errors_come_from_the_call(reg):
    with pytest.raises(ValueError, match="unknown artifact kind"):
        reg.publish_async("nope", "a", "1.0.0", 1)
    with pytest.raises(TypeError):
        reg.publish_async("agent", "a", "1.0.0", {1, 2})
    assert await reg.publish_async("agent", "a", "1.0.0", 1) is None


def test_publish_async_needs_a_running_loop(reg):
    with pytest.raises(RuntimeError, match="no running event loop"):
        reg.publish_async("agent", "a", "1.0.0", 1)
    assert reg.list("agent") == []


async def test_publish_async_keeps_the_map_alive():
    reg = registry.Registry()
    pending = reg.publish_async("skill", "k", "1.0.0", 1)
    del reg
    assert await pending is None
