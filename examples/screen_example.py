"""Runs kzNEBU on a small synthetic screen with a few planted interactions.

    python examples/screen_example.py [--seed N] [--triples N] [--samples N] [--top N]

The module prints its progress lines itself (verbose=True) on file
descriptor 1; this script then prints the MAE history and the strongest
interaction values r found, next to the planted ones.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kzNEBU  # noqa: E402
from synthetic_screen import make_screen, results_by_name  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genes", type=int, default=6)
    parser.add_argument("--guides-per-gene", type=int, default=3)
    parser.add_argument("--samples", type=int, default=3)
    parser.add_argument("--triples", type=int, default=120)
    parser.add_argument("--planted", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--iterations", type=int, default=30, help="MAX_ITERATIONS")
    parser.add_argument("--threshold", type=float, default=1e-4, help="MAE_THRESHOLD")
    parser.add_argument("--top", type=int, default=8, help="how many of the strongest r values to list")
    options = parser.parse_args()

    screen = make_screen(
        genes=options.genes,
        guides_per_gene=options.guides_per_gene,
        samples=options.samples,
        triples=options.triples,
        seed=options.seed,
        shuffle=True,
        planted=options.planted,
        verbose=True,
        debug=False,
        force=False,
        max_iterations=options.iterations,
        mae_threshold=options.threshold,
    )
    args = screen.arguments
    print(
        f"Synthetic screen: {options.genes} genes x {options.guides_per_gene} guides, "
        f"{options.samples} samples, {len(screen.triples)} guide triples, "
        f"{len(args['hash_td'])} observations, {len(screen.planted)} planted interactions."
    )
    print(f"Starting MAE (predicting zero everywhere): {args['MAE'][0]:.4f}")
    print("--- kzNEBU output ---")
    # The module writes to file descriptor 1 directly; flush Python's buffer
    # first so that the lines come out in order.
    sys.stdout.flush()
    start = time.perf_counter()
    result = results_by_name(kzNEBU.start_inference(**args))
    elapsed = time.perf_counter() - start
    sys.stdout.flush()
    print("--- end of kzNEBU output ---")

    history = result["MAE"]
    print(f"\nstart_inference returned after {elapsed:.3f} s, {len(history) - 1} sweeps.")
    print("MAE history:")
    for sweep, value in enumerate(history):
        label = "start" if sweep == 0 else f"sweep {sweep:2d}"
        print(f"  {label:>8}: {value:.6f}")

    position = args["hash_r"]
    found = {key: result["r"][position[key]] for key in position}
    ranked = sorted(found, key=lambda key: -abs(found[key]))
    planted = set(screen.planted)

    print(f"\nStrongest interactions found (top {options.top} of {len(ranked)} by |r|):")
    print(f"  {'rank':>4}  {'guide triple':<18} {'r found':>9}  {'r planted':>9}")
    for rank, key in enumerate(ranked[: options.top], 1):
        triple = " ".join(screen.r_key_triple[key])
        mark = f"{screen.true_r[key]:9.3f}" if key in planted else f"{'-':>9}"
        print(f"  {rank:4d}  {triple:<18} {found[key]:9.3f}  {mark}")

    print("\nPlanted interactions:")
    print(f"  {'guide triple':<18} {'r planted':>9}  {'r found':>9}  rank")
    for key in screen.planted:
        triple = " ".join(screen.r_key_triple[key])
        print(f"  {triple:<18} {screen.true_r[key]:9.3f}  {found[key]:9.3f}  {ranked.index(key) + 1:4d}")

    recovered = len(planted & set(ranked[: len(planted)]))
    print(f"\n{recovered} of {len(planted)} planted interactions are among the {len(planted)} strongest found.")
    print("(Values differ a little from run to run: keys are visited in the order of randomly seeded hash maps.)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
