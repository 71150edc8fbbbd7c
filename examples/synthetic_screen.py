"""Synthetic combinatorial screens for kzNEBU.start_inference.

A screen has `genes` genes with `guides_per_gene` guides each, `samples`
samples and `triples` distinct guide triples; every triple is observed in
every sample. The data follow the model that the inference fits,

    D = x[gi]*y[gi's gene, l] + x[hj]*y[hj's gene, l] + x[fk]*y[fk's gene, l]
        + r[triple]*s[gene triple, l] + noise,

with r zero except for a few planted strong interactions. The main effects
x and y, the planted r and s are positive. The starting values handed to the
inference are drawn independently of the truth: x and y near 1, r at 0, s,
xx, yy, rr and ss at 1, and alpha = beta = `alpha_beta` so that tau starts
at 1 and the accumulating beta moves it only slowly. (The second-moment
families xx, yy, rr and ss are updated with the same terms as x, y, r and s
and serve as precisions in the next updates; positive effects and a slowly
moving tau keep a run on this data in its stable range for a few sweeps.)

Names: genes G0, G1, ...; guides G0a, G0b, ... (gene name and a letter
code); samples S0, S1, .... No name holds "_", the key separator.

make_arguments() returns the 54 arguments of start_inference as a dict in
parameter order, so that `kzNEBU.start_inference(**args)` and
`kzNEBU.start_inference(*args.values())` are the same call. make_screen()
returns them together with the true values.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field

# The parameters of start_inference, in order (the tests take them from here).
PARAMETERS = (
    "verbose", "debug", "force", "MAX_ITERATIONS", "MAE_THRESHOLD",
    "ncgenes", "ncguides", "sample_names", "MAE", "unique_guides", "unique_genes",
    "guide_to_gene_map", "gene_to_guide_map",
    "prio_mu_x", "prio_tau_x", "prio_mu_xx", "prio_tau_xx",
    "prio_mu_y", "prio_tau_y", "prio_mu_yy", "prio_tau_yy",
    "prio_mu_r", "prio_tau_r", "prio_mu_rr", "prio_tau_rr",
    "prio_mu_s", "prio_tau_s", "prio_mu_ss", "prio_tau_ss",
    "hash_x", "all_x", "all_xx", "all_x_nrow",
    "hash_y", "all_y", "all_yy", "all_y_nrow", "all_y_ncol",
    "hash_r", "all_r", "all_rr", "all_r_nrow",
    "hash_s", "all_s", "all_ss", "all_s_nrow", "all_s_ncol",
    "hash_td", "all_tau", "all_tau_nrow", "all_tau_ncol", "all_alpha", "all_beta", "all_D",
)

# Indices of the twelve lists that start_inference returns.
RESULT_LISTS = ("MAE", "x", "xx", "y", "yy", "r", "rr", "s", "ss", "tau", "alpha", "beta")


@dataclass
class SyntheticScreen:
    arguments: dict
    # guide triple (as observed: i, j, k) for every row of the tau/D arrays
    triples: list = field(default_factory=list)
    # stored r key -> the triple it belongs to, in observed order
    r_key_triple: dict = field(default_factory=dict)
    # stored r key -> true r (0.0 unless planted)
    true_r: dict = field(default_factory=dict)
    # stored r keys of the planted interactions, strongest first
    planted: list = field(default_factory=list)
    true_x: dict = field(default_factory=dict)
    true_y: dict = field(default_factory=dict)


def _guide_code(k: int) -> str:
    """a, b, ..., z, ba, bb, ... : a letter code without digits, so that a
    guide name never runs into its gene's number."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    code = letters[k % 26]
    k //= 26
    while k:
        code = letters[k % 26] + code
        k //= 26
    return code


def make_screen(
    genes: int = 6,
    guides_per_gene: int = 3,
    samples: int = 3,
    triples: int = 120,
    seed: int = 7,
    shuffle: bool = True,
    *,
    planted: int = 3,
    planted_strength: float = 4.0,
    noise: float = 0.1,
    alpha_beta: float = 1000.0,
    verbose: bool = False,
    debug: bool = False,
    force: bool = False,
    max_iterations: int = 20,
    mae_threshold: float = 1e-4,
) -> SyntheticScreen:
    """Builds a consistent screen. With `shuffle`, the stored r and s keys name
    their guides (genes) in a random order, not in the observations' order, so
    that the key lookups have to match permutations."""
    if genes < 1 or guides_per_gene < 1 or samples < 1 or triples < 0:
        raise ValueError("genes, guides_per_gene and samples must be positive, triples non-negative")
    guide_count = genes * guides_per_gene
    if guide_count < 3:
        raise ValueError("a screen needs at least three guides")
    distinct_sets = guide_count * (guide_count - 1) * (guide_count - 2) // 6
    if triples > distinct_sets:
        raise ValueError(f"only {distinct_sets} distinct guide triples exist for {guide_count} guides")

    rng = random.Random(seed)

    gene_names = [f"G{g}" for g in range(genes)]
    guide_names, gene_of_guide = [], {}
    gene_to_guides = {}
    for gene in gene_names:
        own = [gene + _guide_code(k) for k in range(guides_per_gene)]
        gene_to_guides[gene] = own
        for guide in own:
            guide_names.append(guide)
            gene_of_guide[guide] = gene
    sample_names = [f"S{l}" for l in range(samples)]

    # Truth.
    true_x = {guide: rng.uniform(0.5, 1.5) for guide in guide_names}
    true_y = {(gene, sample): rng.uniform(0.5, 1.5) for gene in gene_names for sample in sample_names}

    # Distinct guide sets, each observed in one random order of its guides.
    seen, observed = set(), []
    while len(observed) < triples:
        triple = rng.sample(guide_names, 3)
        if frozenset(triple) in seen:
            continue
        seen.add(frozenset(triple))
        observed.append(triple)

    def stored(names):
        names = list(names)
        if shuffle:
            rng.shuffle(names)
        return names

    hash_x = {guide: i for i, guide in enumerate(guide_names)}
    hash_y = {}
    for g, gene in enumerate(gene_names):
        for l, sample in enumerate(sample_names):
            hash_y[f"{gene}_{sample}"] = (g, l)

    hash_r, r_key_of_row, r_key_triple = {}, [], {}
    for triple in observed:
        key = "_".join(stored(triple))
        hash_r[key] = len(hash_r)
        r_key_of_row.append(key)
        r_key_triple[key] = tuple(triple)

    true_r = {key: 0.0 for key in hash_r}
    planted_keys = rng.sample(list(hash_r), min(planted, len(hash_r)))
    for rank, key in enumerate(planted_keys):
        true_r[key] = planted_strength * (1.0 - 0.15 * rank)
    planted_keys.sort(key=lambda key: -abs(true_r[key]))

    # s: one row per gene triple (as a multiset), one column per sample.
    s_row_of, s_rows = {}, []
    for triple in observed:
        genes_of = [gene_of_guide[guide] for guide in triple]
        identity = tuple(sorted(genes_of))
        if identity not in s_row_of:
            s_row_of[identity] = len(s_rows)
            s_rows.append(genes_of)
    hash_s, true_s = {}, {}
    for row, genes_of in enumerate(s_rows):
        for l, sample in enumerate(sample_names):
            hash_s["_".join(stored(genes_of) + [sample])] = (row, l)
            true_s[(row, l)] = rng.uniform(0.8, 1.2)

    # Observations: row = triple, column = sample.
    hash_td, all_D = {}, []
    for row, triple in enumerate(observed):
        s_row = s_row_of[tuple(sorted(gene_of_guide[guide] for guide in triple))]
        for l, sample in enumerate(sample_names):
            hash_td["_".join(triple + [sample])] = (row, l)
            value = sum(true_x[guide] * true_y[(gene_of_guide[guide], sample)] for guide in triple)
            value += true_r[r_key_of_row[row]] * true_s[(s_row, l)]
            all_D.append(value + rng.gauss(0.0, noise))

    # Starting values, independent of the truth.
    all_x = [rng.uniform(0.9, 1.1) for _ in guide_names]
    all_y = [rng.uniform(0.9, 1.1) for _ in hash_y]
    cells = len(observed) * samples
    arguments = {
        "verbose": verbose,
        "debug": debug,
        "force": force,
        "MAX_ITERATIONS": max_iterations,
        "MAE_THRESHOLD": mae_threshold,
        "ncgenes": [],
        "ncguides": [],
        "sample_names": sample_names,
        # The MAE of predicting zero everywhere: the first sweep must beat it.
        "MAE": [sum(abs(d) for d in all_D) / len(all_D) if all_D else 0.0],
        "unique_guides": list(guide_names),
        "unique_genes": list(gene_names),
        "guide_to_gene_map": dict(gene_of_guide),
        "gene_to_guide_map": {gene: list(own) for gene, own in gene_to_guides.items()},
        "prio_mu_x": 0.0, "prio_tau_x": 1.0, "prio_mu_xx": 1.0, "prio_tau_xx": 1.0,
        "prio_mu_y": 0.0, "prio_tau_y": 1.0, "prio_mu_yy": 1.0, "prio_tau_yy": 1.0,
        "prio_mu_r": 0.0, "prio_tau_r": 1.0, "prio_mu_rr": 1.0, "prio_tau_rr": 1.0,
        "prio_mu_s": 1.0, "prio_tau_s": 1.0, "prio_mu_ss": 1.0, "prio_tau_ss": 1.0,
        "hash_x": hash_x,
        "all_x": all_x,
        "all_xx": [1.0] * len(all_x),
        "all_x_nrow": len(guide_names),
        "hash_y": hash_y,
        "all_y": all_y,
        "all_yy": [1.0] * len(all_y),
        "all_y_nrow": genes,
        "all_y_ncol": samples,
        "hash_r": hash_r,
        "all_r": [0.0] * len(hash_r),
        "all_rr": [1.0] * len(hash_r),
        "all_r_nrow": len(hash_r),
        "hash_s": hash_s,
        "all_s": [1.0] * len(hash_s),
        "all_ss": [1.0] * len(hash_s),
        "all_s_nrow": len(s_rows),
        "all_s_ncol": samples,
        "hash_td": hash_td,
        "all_tau": [1.0] * cells,
        "all_tau_nrow": len(observed),
        "all_tau_ncol": samples,
        "all_alpha": [alpha_beta] * cells,
        "all_beta": [alpha_beta] * cells,
        "all_D": all_D,
    }
    assert tuple(arguments) == PARAMETERS
    return SyntheticScreen(
        arguments=arguments,
        triples=observed,
        r_key_triple=r_key_triple,
        true_r=true_r,
        planted=planted_keys,
        true_x=true_x,
        true_y=true_y,
    )


def make_arguments(
    genes: int = 6,
    guides_per_gene: int = 3,
    samples: int = 3,
    triples: int = 120,
    seed: int = 7,
    shuffle: bool = True,
    **settings,
) -> dict:
    """The 54 arguments of start_inference, in parameter order. `settings`
    are make_screen's keyword options (verbose, max_iterations, ...)."""
    return make_screen(genes, guides_per_gene, samples, triples, seed, shuffle, **settings).arguments


def results_by_name(result: list) -> dict:
    """Names the twelve lists that start_inference returns."""
    if len(result) != len(RESULT_LISTS):
        raise ValueError(f"expected {len(RESULT_LISTS)} result lists, got {len(result)}")
    return dict(zip(RESULT_LISTS, result))
