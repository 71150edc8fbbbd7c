"""The result: 12 lists of floats in a fixed order, arrays row by row."""

import math

import pytest

from small_screen import RESULTS, make_arguments

def lengths(a):
    return {
        "MAE": None,
        "x": a["all_x_nrow"], "xx": a["all_x_nrow"],
        "y": a["all_y_nrow"] * a["all_y_ncol"], "yy": a["all_y_nrow"] * a["all_y_ncol"],
        "r": a["all_r_nrow"], "rr": a["all_r_nrow"],
        "s": a["all_s_nrow"] * a["all_s_ncol"], "ss": a["all_s_nrow"] * a["all_s_ncol"],
        "tau": a["all_tau_nrow"] * a["all_tau_ncol"],
        "alpha": a["all_tau_nrow"] * a["all_tau_ncol"],
        "beta": a["all_tau_nrow"] * a["all_tau_ncol"],
    }


@pytest.mark.parametrize("max_iterations", [0, 1, 4])
def test_layout_and_sweep_count(kz, max_iterations):
    a = make_arguments(MAX_ITERATIONS=max_iterations, MAE=[1e300, 5e299])
    result = kz.start_inference(**a)
    assert type(result) is list and len(result) == 12
    assert all(type(part) is list for part in result)
    assert all(type(v) is float for part in result for v in part)
    sweeps = max_iterations + 1  # the bound is tested before a sweep: completed > MAX_ITERATIONS
    by_name = dict(zip(RESULTS, result))
    assert by_name["MAE"][:2] == [1e300, 5e299]
    assert len(by_name["MAE"]) == 2 + sweeps
    for name, length in lengths(a).items():
        if length is not None:
            assert len(by_name[name]) == length, name
    # Alpha grows by 0.5 a sweep, and tau is alpha / beta: this pins the
    # last three lists.
    assert by_name["alpha"] == [1.0 + 0.5 * sweeps] * len(by_name["alpha"])
    assert by_name["tau"] == [al / be for al, be in zip(by_name["alpha"], by_name["beta"])]
    assert all(be != 1.0 for be in by_name["beta"])


def test_d_is_not_returned(kz):
    a = make_arguments()
    marker = [float(1000 + i) for i in range(len(a["all_D"]))]
    result = kz.start_inference(**dict(a, all_D=marker))
    assert all(part != marker for part in result)


def test_arrays_come_back_in_their_input_layout(kz):
    # Cells that no key points to keep their values, so each shows where a
    # position of the input list ends up. y and yy get a third, unused
    # column (row-major: positions 2, 5, 8); x gets an unused last entry,
    # and r an unused one holding NaN and s an unused row holding infinities.
    a = make_arguments()
    unused = [-11.0, -22.0, -33.0]
    y = []
    for row in range(a["all_y_nrow"]):
        y += a["all_y"][2 * row:2 * row + 2] + [unused[row]]
    yy = []
    for row in range(a["all_y_nrow"]):
        yy += a["all_yy"][2 * row:2 * row + 2] + [-unused[row]]
    a.update(all_y=y, all_yy=yy, all_y_ncol=3)
    a.update(all_x=a["all_x"] + [7.5], all_xx=a["all_xx"] + [8.5], all_x_nrow=a["all_x_nrow"] + 1)
    a.update(all_r=a["all_r"] + [math.nan], all_rr=a["all_rr"] + [1.25], all_r_nrow=a["all_r_nrow"] + 1)
    a.update(all_s=a["all_s"] + [math.inf, -math.inf], all_ss=a["all_ss"] + [-0.0, 2.0],
             all_s_nrow=a["all_s_nrow"] + 1)
    result = dict(zip(RESULTS, kz.start_inference(**a)))

    assert [result["y"][i] for i in (2, 5, 8)] == unused
    assert [result["yy"][i] for i in (2, 5, 8)] == [-u for u in unused]
    changed = [i for i in range(9) if i % 3 != 2]
    assert all(result["y"][i] != y[i] for i in changed)
    assert result["x"][-1] == 7.5 and result["xx"][-1] == 8.5
    assert math.isnan(result["r"][-1]) and result["rr"][-1] == 1.25
    assert result["s"][-2:] == [math.inf, -math.inf]
    assert result["ss"][-2:] == [-0.0, 2.0] and math.copysign(1.0, result["ss"][-2]) == -1.0


def test_empty_arrays_give_empty_lists(kz):
    empty = {}
    for name in ("hash_x", "hash_y", "hash_r", "hash_s", "hash_td"):
        empty[name] = {}
    for name in ("all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s", "all_ss",
                 "all_tau", "all_alpha", "all_beta", "all_D"):
        empty[name] = []
    for name in ("all_x_nrow", "all_y_nrow", "all_y_ncol", "all_r_nrow", "all_s_nrow", "all_s_ncol",
                 "all_tau_nrow", "all_tau_ncol"):
        empty[name] = 0
    result = kz.start_inference(**make_arguments(MAX_ITERATIONS=0, **empty))
    assert len(result) == 12
    assert result[1:] == [[]] * 11
    assert len(result[0]) == 2  # the mean over no observations is NaN, which stops nothing


def test_stop_at_the_first_sweep_still_appends_its_mae(kz, capfd):
    result = kz.start_inference(**make_arguments(force=False, MAE=[0.0], MAX_ITERATIONS=10))
    assert len(result[0]) == 2 and result[0][0] == 0.0 and result[0][1] > 0.0
    out, err = capfd.readouterr()
    assert out == ("Breaking CAVI: MAE increased with step. \n"
                   " Init model with force=True if you want to keep going.\n")
    assert err == ""


def test_progress_goes_to_file_descriptor_1(kz, capfd):
    kz.start_inference(**make_arguments(verbose=True, MAX_ITERATIONS=0))
    out, err = capfd.readouterr()
    lines = out.splitlines()
    assert lines[:7] == ["Extracting references for speed up.", "Extracting x values.", "Extracting y values.",
                         "Extracting r values.", "Extracting s values.", "Extracting tau values.",
                         "Extracting mae values."]
    assert "Iteration 1 complete." in lines
    assert err == ""
