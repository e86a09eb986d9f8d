"""Side-by-side timing: ours and a reference, interleaved in one run."""
import math
import timeit

ROUNDS = 7


def compare(name, ours, reference, namespace, loops=200_000):
    """Best-of-ROUNDS ns per call of two statements, measured alternately.

    ``ours`` and ``reference`` are statement texts run in ``namespace``
    (timeit compiles them into its loop, so no wrapper call is measured).
    """
    t_ours = timeit.Timer(ours, globals=namespace)
    t_ref = timeit.Timer(reference, globals=namespace)
    best_ours = best_ref = float("inf")
    for _ in range(ROUNDS):
        best_ours = min(best_ours, t_ours.timeit(loops) / loops * 1e9)
        best_ref = min(best_ref, t_ref.timeit(loops) / loops * 1e9)
    return {"name": name, "ours_ns": best_ours, "ref_ns": best_ref, "reference": reference}


def geometric_mean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values))


def speedup_summary(rows):
    """Two rows that sum up ``rows``: their geometric mean and the smallest speed-up.

    The geometric mean of the per-row ratios equals the ratio of the geometric
    means of the times, so the mean row prints the ratio as every other row
    does; the reference column gives the speed-up (reference time / ours).
    """
    ours = geometric_mean(r["ours_ns"] for r in rows)
    ref = geometric_mean(r["ref_ns"] for r in rows)
    slowest = max(rows, key=lambda r: r["ours_ns"] / r["ref_ns"])
    return [
        {"name": f"geometric mean of {len(rows)} cases", "ours_ns": ours, "ref_ns": ref,
         "reference": f"speed-up {ref / ours:.2f}x"},
        {"name": "smallest speed-up", "ours_ns": slowest["ours_ns"], "ref_ns": slowest["ref_ns"],
         "reference": f"speed-up {slowest['ref_ns'] / slowest['ours_ns']:.2f}x: {slowest['name']}"},
    ]


def print_rows(title, rows):
    print(f"\n{title}")
    print(f"  {'case':<44}{'ours ns':>13}{'ref ns':>13}{'ratio':>8}  reference")
    for r in rows:
        ratio = r["ours_ns"] / r["ref_ns"]
        print(f"  {r['name']:<44}{r['ours_ns']:>13.1f}{r['ref_ns']:>13.1f}{ratio:>8.2f}  {r['reference']}")
