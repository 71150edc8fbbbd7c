"""A tiny, consistent screen: the 54 arguments of kzNEBU.start_inference.

Three genes with two guides each, two samples, a few guide triples observed
in every sample. Every key of the index maps points into its array, and D
follows the model's prediction plus a little noise, so a call with these
arguments runs to its sweep bound without a failure.

make_arguments() returns a new dict in parameter order on every call, so
start_inference(**args) and start_inference(*args.values()) are one call.

The updates of x and y read other keys' values, so their results depend on
the order in which the keys are visited, which is the hash map's and may
change from call to call. stable_arguments() avoids that: one sample, and
every observation holds one guide three times, so that no key's update reads
another key of its own family; equal arguments then give the same results in
every call up to the rounding of sums, whose terms may come in another
order. Compare two such calls' results with same_results().
"""

import math
import os
import random
import sys

# The parameter list and the names of the result lists are those of the
# examples' screen generator, the one place in Python that spells them out.
_EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples")
if _EXAMPLES not in sys.path:
    sys.path.append(_EXAMPLES)
from synthetic_screen import PARAMETERS  # noqa: E402
from synthetic_screen import RESULT_LISTS as RESULTS  # noqa: E402  (what the twelve result lists hold, in order)

GENES = ("G0", "G1", "G2")
GUIDES_PER_GENE = 2
SAMPLES = ("S0", "S1")
MIXED_TRIPLES = (
    ("G0a", "G1a", "G2a"),
    ("G0b", "G1b", "G2a"),
    ("G1a", "G0a", "G2b"),  # the gene triple of the first, in another order
    ("G0a", "G0b", "G1b"),
    ("G2b", "G1a", "G0b"),
)
STABLE_TRIPLES = tuple((g,) * 3 for g in ("G0a", "G0b", "G1a", "G1b", "G2a", "G2b"))


def make_arguments(seed=1, triples=MIXED_TRIPLES, samples=SAMPLES, **overrides):
    """The 54 arguments as a dict in parameter order; `overrides` replace
    single values by name after the screen is built."""
    rng = random.Random(seed)
    guide_to_gene = {}
    gene_to_guides = {}
    guides = []
    for gene in GENES:
        names = [gene + "ab"[k] for k in range(GUIDES_PER_GENE)]
        gene_to_guides[gene] = names
        for guide in names:
            guide_to_gene[guide] = gene
            guides.append(guide)

    hash_x = {guide: i for i, guide in enumerate(guides)}
    all_x = [rng.gauss(0.0, 1.0) for _ in guides]
    all_xx = [rng.uniform(0.5, 1.5) for _ in guides]

    hash_y = {}
    for g, gene in enumerate(GENES):
        for l, sample in enumerate(samples):
            hash_y[f"{gene}_{sample}"] = (g, l)
    all_y = [rng.gauss(0.0, 1.0) for _ in range(len(GENES) * len(samples))]
    all_yy = [rng.uniform(0.5, 1.5) for _ in all_y]

    # One r key per guide triple (stored in its observed order), one s row
    # per gene triple taken as a multiset.
    hash_r = {"_".join(t): i for i, t in enumerate(triples)}
    all_r = [0.1 * rng.gauss(0.0, 1.0) for _ in triples]
    all_rr = [rng.uniform(0.5, 1.5) for _ in triples]

    s_rows = []
    seen = set()
    for triple in triples:
        genes = tuple(guide_to_gene[g] for g in triple)
        if tuple(sorted(genes)) not in seen:
            seen.add(tuple(sorted(genes)))
            s_rows.append(genes)
    hash_s = {}
    for row, genes in enumerate(s_rows):
        for l, sample in enumerate(samples):
            hash_s["_".join(genes + (sample,))] = (row, l)
    all_s = [0.1 * rng.gauss(0.0, 1.0) for _ in range(len(s_rows) * len(samples))]
    all_ss = [rng.uniform(0.5, 1.5) for _ in all_s]

    hash_td = {}
    all_D = []
    for row, triple in enumerate(triples):
        for l, sample in enumerate(samples):
            hash_td["_".join(triple + (sample,))] = (row, l)
            prediction = 0.0
            for guide in triple:
                y_row, y_col = hash_y[f"{guide_to_gene[guide]}_{sample}"]
                prediction += all_x[hash_x[guide]] * all_y[y_row * len(samples) + y_col]
            all_D.append(prediction + 0.1 * rng.gauss(0.0, 1.0))
    cells = len(triples) * len(samples)

    args = {
        "verbose": False,
        "debug": False,
        "force": True,
        "MAX_ITERATIONS": 2,
        "MAE_THRESHOLD": -1.0,
        "ncgenes": [],
        "ncguides": [],
        "sample_names": list(samples),
        "MAE": [1e300],
        "unique_guides": list(guides),
        "unique_genes": list(GENES),
        "guide_to_gene_map": guide_to_gene,
        "gene_to_guide_map": gene_to_guides,
        "prio_mu_x": 0.0, "prio_tau_x": 1.0, "prio_mu_xx": 1.0, "prio_tau_xx": 1.0,
        "prio_mu_y": 0.0, "prio_tau_y": 1.0, "prio_mu_yy": 1.0, "prio_tau_yy": 1.0,
        "prio_mu_r": 0.0, "prio_tau_r": 1.0, "prio_mu_rr": 1.0, "prio_tau_rr": 1.0,
        "prio_mu_s": 0.0, "prio_tau_s": 1.0, "prio_mu_ss": 1.0, "prio_tau_ss": 1.0,
        "hash_x": hash_x, "all_x": all_x, "all_xx": all_xx, "all_x_nrow": len(guides),
        "hash_y": hash_y, "all_y": all_y, "all_yy": all_yy,
        "all_y_nrow": len(GENES), "all_y_ncol": len(samples),
        "hash_r": hash_r, "all_r": all_r, "all_rr": all_rr, "all_r_nrow": len(triples),
        "hash_s": hash_s, "all_s": all_s, "all_ss": all_ss,
        "all_s_nrow": len(s_rows), "all_s_ncol": len(samples),
        "hash_td": hash_td,
        "all_tau": [1.0] * cells,
        "all_tau_nrow": len(triples), "all_tau_ncol": len(samples),
        "all_alpha": [1.0] * cells,
        "all_beta": [1.0] * cells,
        "all_D": all_D,
    }
    assert tuple(args) == PARAMETERS
    for name, value in overrides.items():
        if name not in args:
            raise KeyError(name)
        args[name] = value
    return args


def stable_arguments(**overrides):
    """make_arguments() on STABLE_TRIPLES in a single sample."""
    return make_arguments(triples=STABLE_TRIPLES, samples=SAMPLES[:1], **overrides)


def same_results(first, second):
    """The two results hold the same lists, up to rounding (NaN equals NaN)."""
    def close(u, v):
        return math.isclose(u, v, rel_tol=1e-9, abs_tol=1e-12) or (math.isnan(u) and math.isnan(v))

    return len(first) == len(second) and all(
        len(p) == len(q) and all(close(u, v) for u, v in zip(p, q)) for p, q in zip(first, second))


def tracked_objects(a):
    """Every object of an argument set whose reference count a call could
    change: the containers, the floats and strings in them and every key and
    value of the maps (not shared singletons such as small ints or True)."""
    objects = [v for v in a.values() if isinstance(v, (list, dict, tuple, float))]
    for v in a.values():
        if isinstance(v, dict):
            for key, value in v.items():
                objects.append(key)
                if isinstance(value, (list, tuple)):
                    objects.append(value)
                    objects.extend(item for item in value if isinstance(item, (str, float)))
                elif not isinstance(value, int):
                    objects.append(value)
        elif isinstance(v, (list, tuple)):
            objects.extend(item for item in v if not isinstance(item, (int, bool)))
        elif not isinstance(v, (int, bool, float)):
            objects.append(v)
    return objects
