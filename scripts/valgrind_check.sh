#!/usr/bin/env bash
# Runs a few representative start_inference calls, good and failing, in one
# interpreter under valgrind's memcheck, with the interpreter's allocator
# switched to plain malloc (PYTHONMALLOC=malloc) so that valgrind sees every
# allocation. Fails (exit status 1) on any memory error, and on memory that
# is definitely lost at exit.
#
#   scripts/valgrind_check.sh [MODULE_DIR]
#
# MODULE_DIR holds kzNEBU*.so; default: $KZNEBU_BUILD_DIR, else build/python
# (the Release build of scripts/test.sh). The pool runs with 3 threads, so
# that its workers run under valgrind too.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MODULE_DIR=${1:-${KZNEBU_BUILD_DIR:-$ROOT/build/python}}
PYTHON=/usr/bin/python3

if ! command -v valgrind >/dev/null 2>&1; then
  echo "error: valgrind is not installed (Debian package valgrind)" >&2
  exit 1
fi
if [ -z "$(find "$MODULE_DIR" -maxdepth 1 -name 'kzNEBU*.so' -print -quit 2>/dev/null)" ]; then
  echo "error: no kzNEBU*.so in $MODULE_DIR" >&2
  exit 1
fi

SUPPRESSIONS=()
if [ -s "$ROOT/scripts/valgrind.supp" ]; then
  SUPPRESSIONS=(--suppressions="$ROOT/scripts/valgrind.supp")
fi

DRIVER=$(mktemp --suffix=.py)
trap 'rm -f "$DRIVER"' EXIT
cat >"$DRIVER" <<'PY'
import sys

sys.path[:0] = [sys.argv[1], sys.argv[2]]
import kzNEBU  # noqa: E402
from small_screen import make_arguments, same_results, stable_arguments  # noqa: E402


class Boom(Exception):
    pass


class RaisesBoom:
    def __index__(self):
        raise Boom("caller")


def outcome(**args):
    try:
        return kzNEBU.start_inference(**args)
    except BaseException as error:  # the panic exception too
        return error


def expect_panic(args, text):
    error = outcome(**args)
    assert type(error).__name__ == "PanicException", error
    assert str(error) == text, error


def with_change(change, **overrides):
    a = make_arguments(**overrides)
    change(a)
    return a


NONE = "called `Option::unwrap()` on a `None` value"
many_samples = tuple(f"S{i}" for i in range(300))

# Good calls: small, verbose and debug (every printing path), and a long
# screen whose sums and maps run on the pool.
baseline = kzNEBU.start_inference(**stable_arguments())
assert same_results(kzNEBU.start_inference(**stable_arguments()), baseline)
assert len(kzNEBU.start_inference(**make_arguments(verbose=True, debug=True))) == 12
assert len(kzNEBU.start_inference(**make_arguments(samples=many_samples, MAX_ITERATIONS=1))) == 12

# Rejected during matching and conversion.
assert type(outcome(**dict(make_arguments(), foo=1))) is TypeError
assert type(outcome(**make_arguments(all_D=[0.0, "x"]))) is TypeError
assert type(outcome(**make_arguments(hash_td={"a_b_c_S\udc80": (0, 0)}))) is UnicodeEncodeError
assert type(outcome(**make_arguments(all_s_ncol=RaisesBoom()))) is Boom
assert type(outcome(**make_arguments(hash_y={"G0_S0": (0, 1, 2)}))) is ValueError

# Failures of the run: shape, reference step, sweep, pool task, empty MAE.
expect_panic(with_change(lambda a: a["all_ss"].append(0.0)),
             "called `Result::unwrap()` on an `Err` value: ShapeError/IncompatibleShape: incompatible shapes")
expect_panic(with_change(lambda a: a["guide_to_gene_map"].pop("G2b")), "Failed to map guide to gene")
expect_panic(with_change(lambda a: a["hash_r"].update({"a_b": 0})), "Error collect_all_r_keys")
expect_panic(with_change(lambda a: a["hash_x"].update({"G1a": 50})), NONE)


def far_cell(a):
    a["hash_td"][list(a["hash_td"])[777]] = (0, 300)


expect_panic(with_change(far_cell, samples=many_samples, MAX_ITERATIONS=0), NONE)
expect_panic(make_arguments(MAE=[]), "index out of bounds: the len is 1 but the index is 18446744073709551615")

# The interpreter goes on.
assert same_results(kzNEBU.start_inference(**stable_arguments()), baseline)
print("valgrind driver: all calls as expected", file=sys.stderr)
PY

echo "valgrind memcheck of start_inference calls against $MODULE_DIR"
PYTHONMALLOC=malloc KZNEBU_NUM_THREADS=3 PYTHONDONTWRITEBYTECODE=1 \
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite \
    --num-callers=40 "${SUPPRESSIONS[@]}" \
    "$PYTHON" "$DRIVER" "$MODULE_DIR" "$ROOT/tests/python" >/dev/null
echo "valgrind: no memory errors, nothing definitely lost"
