"""Differential test of the WGSL front end against an independent implementation.

The PyPI package `wgpu` validates WGSL through its native library; here it only judges the same
assembled text our front end sees. Every corpus shader must pass both; every mutant (a deleted
token, a swapped type, an unknown name, a wrong argument count) and every seeded random edit must
be judged alike, and for syntax and name errors, on the same line.
"""

import random
import re
import subprocess
from pathlib import Path

import pytest

import vyr

CORPUS = Path(__file__).resolve().parents[1] / "wgsl_corpus"
CHECKER = Path(vyr.__file__).absolute().parents[2] / "tests" / "cpp" / "wgsl" / "wgsl_check"


@pytest.fixture(scope="module")
def device():
    wgpu = pytest.importorskip("wgpu", reason="the `wgpu` package is not installed")
    try:
        adapter = wgpu.gpu.request_adapter_sync(power_preference="low-power")
        if adapter is None:
            raise RuntimeError("no adapter")
        return adapter.request_device_sync()
    except Exception as e:  # no GPU backend at all on this machine
        pytest.skip(f"wgpu can't get an adapter: {e}")


@pytest.fixture(scope="module")
def checker():
    if not CHECKER.exists():
        pytest.skip("the wgsl_check test tool was not built (VYR_BUILD_TESTS=OFF)")
    return CHECKER


def ours(checker, paths):
    """Our verdicts: path -> None (accepted) or (line, column, message) in the assembled text."""
    out = subprocess.run(
        [str(checker), *map(str, paths)], capture_output=True, text=True, check=True
    ).stdout
    verdicts = {}
    for line in out.splitlines():
        path, verdict = line.split("\t", 1)
        if verdict == "ok":
            verdicts[path] = None
        else:
            _, row, column, message = verdict.split(" ", 3)
            verdicts[path] = (int(row), int(column), message)
    return verdicts


def theirs(device, text):
    """The oracle's verdict: None, or (kind, line, message) with kind "syntax" or "types"."""
    try:
        device.create_shader_module(code=text)
        return None
    except Exception as e:
        message = str(e)
        at = re.search(r"┌─ wgsl:(\d+):(\d+)", message)
        # Syntax and name errors are placed alike by any implementation; type errors are placed
        # where this one happens to look (a parameter's declaration, the function as a whole),
        # and a redefinition at the first declaration where we point at the second.
        syntax = re.search(r"parsing error: (expected|no definition in scope|"
                           r"invalid field accessor|unknown)", message)
        if at and syntax:
            return ("syntax", int(at.group(1)), message)
        return ("types", None, message)


def assemble(checker, path):
    return subprocess.run(
        [str(checker), "--assemble", str(path)], capture_output=True, text=True, check=True
    ).stdout


def corpus_sources():
    return sorted(CORPUS.glob("*.wgsl"))


# (pattern, replacement, which match, label): deleted tokens, swapped types, unknown names and
# wrong argument counts.
MUTATIONS = [
    (r";", "", 0, "no-semicolon-0"),
    (r";", "", 2, "no-semicolon-2"),
    (r";", "", 5, "no-semicolon-5"),
    (r"\)", "", 1, "no-paren"),
    (r"\{", "", 2, "no-brace"),
    (r",", "", 1, "no-comma"),
    (r"vec4<f32>\(", "vec3<f32>(", 0, "vec4-to-vec3"),
    (r"-> f32", "-> i32", 0, "return-f32-to-i32"),
    (r": f32", ": u32", 0, "f32-to-u32"),
    (r"\bf32\(", "vec2<f32>(", 0, "scalar-to-vector"),
    (r"\bp\.uv\b", "p.uvw", 0, "unknown-member"),
    (r"\bsin\(|\bmix\(|\bclamp\(", "sine(", 0, "unknown-function"),
    (r"\blet (\w+) = ", r"let \1 = undefined_value + ", 1, "unknown-value"),
    (r"\bclamp\(", "clamp(0.0, ", 0, "clamp-arity"),
    (r"\bmax\(", "max(1.0, 2.0, ", 0, "max-arity"),
    (r"\bvec4<f32>\(", "vec4<f32>(1.0, ", 0, "constructor-arity"),
]


def mutants(source):
    """A deterministic set of broken variants of one shader's source."""
    header = "".join(l for l in source.splitlines(True) if l.startswith("//"))
    found = []

    def replace_nth(pattern, replacement, n, label):
        matches = list(re.finditer(pattern, source))
        if len(matches) > n:
            m = matches[n]
            found.append((label, source[: m.start()] + m.expand(replacement) + source[m.end() :]))

    for pattern, replacement, n, label in MUTATIONS:
        replace_nth(pattern, replacement, n, label)
    return [(label, text) for label, text in found if text != source and header in text]


def random_edits(source, rng, count):
    """Seeded small edits anywhere in a source: a stretch deleted, a token inserted, a name
    swapped for another of the same source."""
    words = sorted(set(re.findall(r"\b[a-zA-Z_]\w*\b", source)))
    tokens = ["f32", "vec3<f32>", "1", "1.0", "1u", "-", "*", "(", ")", "{", "}", ";", ",",
              "let", "return", "&", "<", ">", "[0]", ".x", "$"]
    edits = []
    for k in range(count):
        i = rng.randrange(len(source))
        if k % 3 == 0:
            text = source[:i] + source[i + rng.randrange(1, 12) :]
        elif k % 3 == 1:
            text = source[:i] + rng.choice(tokens) + source[i:]
        else:
            text = source.replace(rng.choice(words), rng.choice(words), 1)
        edits.append((f"edit-{k}", text))
    return edits


def judge(device, checker, tmp_path, named_sources):
    """Disagreements between us and the oracle over assembled sources."""
    cases = []
    for name, text in named_sources:
        case = tmp_path / f"{name}.wgsl"
        case.write_text(text)
        assembled = tmp_path / f"{name}.assembled.wgsl"
        assembled.write_text(assemble(checker, case))
        cases.append(assembled)
    verdicts = ours(checker, cases)
    disagreements = []
    for case in cases:
        mine = verdicts[str(case)]
        other = theirs(device, case.read_text())
        if (mine is None) != (other is None):
            disagreements.append(f"{case.name}: ours {mine}, oracle {other and other[2][:300]}")
        elif mine and other and other[0] == "syntax" and mine[0] != other[1]:
            disagreements.append(
                f"{case.name}: ours line {mine[0]} ({mine[2]}), oracle line {other[1]}: "
                f"{other[2][:300]}"
            )
    return len(cases), disagreements


def test_corpus_is_accepted_by_both(device, checker):
    paths = corpus_sources()
    assert paths, "the corpus is empty"
    verdicts = ours(checker, ["--prelude", *paths])
    for path in paths:
        text = assemble(checker, path)
        assert theirs(device, text) is None, f"the oracle refuses {path.name}"
        assert verdicts[str(path)] is None, f"we refuse {path.name}: {verdicts[str(path)]}"


def test_mutants_are_judged_alike(device, checker, tmp_path):
    named = [
        (f"{path.stem}-{label}", text)
        for path in corpus_sources()
        for label, text in mutants(path.read_text())
    ]
    count, disagreements = judge(device, checker, tmp_path, named)
    assert count > 50
    assert not disagreements, "\n".join(disagreements)


def test_random_edits_are_judged_alike(device, checker, tmp_path):
    rng = random.Random(14)
    named = [
        (f"{path.stem}-{label}", text)
        for path in corpus_sources()
        for label, text in random_edits(path.read_text(), rng, 15)
    ]
    count, disagreements = judge(device, checker, tmp_path, named)
    assert count >= 300
    assert not disagreements, "\n".join(disagreements)
