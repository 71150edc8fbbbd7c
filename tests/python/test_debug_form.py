"""The quoted keys of the debug lines, against a model of the form whose
printable characters are those of str.isprintable; and the module's table of
non-printable code points, against the script that writes it."""

import pathlib
import subprocess
import sys

import pytest

from small_screen import SAMPLES, STABLE_TRIPLES, make_arguments

ROOT = pathlib.Path(__file__).resolve().parents[2]
ESCAPES = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}


def quoted(text):
    return '"' + "".join(ESCAPES.get(ch) or (ch if ch.isprintable() else f"\\u{{{ord(ch):x}}}")
                         for ch in text) + '"'


def boundary_characters():
    """Both sides of every step between printable and not, over all code
    points but the surrogates (a str holding one cannot be converted to
    UTF-8) and "_" (the key separator)."""
    steps = set()
    for cp in range(1, 0x110000):
        if chr(cp).isprintable() != chr(cp - 1).isprintable():
            steps.update((cp - 1, cp))
    return "".join(chr(cp) for cp in sorted(steps) if not 0xD800 <= cp <= 0xDFFF and cp != ord("_"))


def screen_with_guide(name):
    """The stable one-sample screen with guide G0a renamed, debug lines on."""
    args = make_arguments(triples=STABLE_TRIPLES, samples=SAMPLES[:1], debug=True, MAX_ITERATIONS=0)
    old = "G0a"

    def rename(key):
        return "_".join(name if part == old else part for part in key.split("_"))

    for field in ("hash_x", "hash_r", "hash_td", "guide_to_gene_map"):
        args[field] = {rename(k): v for k, v in args[field].items()}
    args["gene_to_guide_map"] = {k: [rename(g) for g in v] for k, v in args["gene_to_guide_map"].items()}
    args["unique_guides"] = [rename(g) for g in args["unique_guides"]]
    return args


@pytest.mark.parametrize("characters", [
    pytest.param("\x01\x7f\x85" "\xad\u200b\u202a\u2066\u2069\ufeff" "\ue000\U000f0000" "\u0378\ufffe"
                 "\u2028\u2029" "\xa0\u3000\u2000" " " "é\u65e5\U0001f600e\u0301" '"\\\t\n\r\0',
                 id="each category"),
    pytest.param(boundary_characters(), id="every boundary"),
])
def test_debug_lines_quote_keys_by_str_isprintable(kz, capfd, characters):
    name = "G0a" + characters
    kz.start_inference(**screen_with_guide(name))
    out = capfd.readouterr().out
    key = "_".join([name] * 3 + [SAMPLES[0]])
    assert f"update x : [{quoted(key)}]\n" in out


def test_table_is_what_the_generator_writes():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_printable_table.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
