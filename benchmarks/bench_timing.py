"""Timing shared by the benchmark scripts that set orvane against NumPy and
SciPy in one process."""
import timeit


def best_of(fns, rounds=7, min_time=0.05):
    """Best time of one call of each function, in seconds.  The candidates
    are timed in interleaved rounds so that drifting machine load affects
    them alike."""
    timers = [timeit.Timer(fn) for fn in fns]
    numbers = []
    for t in timers:
        number, took = t.autorange()
        numbers.append(max(1, int(number * min_time / max(took, 1e-9))))
    times = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            times[i] = min(times[i], t.timeit(numbers[i]) / numbers[i])
    return times
