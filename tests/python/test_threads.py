"""The batch methods release the interpreter lock around the C call."""
import threading
import time

import numpy as np
import pytest

from conftest import bits, fitted, random_points


class Ticker:
    """A thread that wakes every millisecond and notes the time; it needs the
    interpreter lock for each note."""

    def __init__(self):
        self.stamps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.stamps.append(time.perf_counter())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        while not self.stamps:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def timed(call):
    t0 = time.perf_counter()
    call()
    return t0, time.perf_counter()


@pytest.mark.parametrize("method, input_dim, output_dim", [
    ("eval_multi", 3, 3), ("eval_multi_soa", 3, 3), ("sorted", 1, 3)])
def test_other_threads_run_during_a_batch(method, input_dim, output_dim):
    f = fitted(input_dim, output_dim)
    n = 1 << 16
    while True:  # a batch long enough that the ticker would notice the lock held
        x = random_points(input_dim, n)
        if input_dim == 1:
            x = np.sort(x, axis=0)
        call = lambda: getattr(f, method)(x)
        t0, t1 = timed(call)
        if t1 - t0 >= 0.05 or n >= 1 << 22:
            break
        n *= 4
    with Ticker() as ticker:
        for _ in range(5):  # a busy machine may starve the ticker once
            t0, t1 = timed(call)
            quarter = (t1 - t0) / 4
            if any(t0 + quarter < s < t1 - quarter for s in ticker.stamps):
                return
    pytest.fail(f"no other thread ran during {method} ({t1 - t0:.3f} s)")


def test_threads_evaluate_one_function_at_once():
    f = fitted(2, 3)
    x = random_points(2, 20000, margin=0.1)
    expected = bits(f.eval_multi(x))
    results = [None] * 4

    def worker(i):
        for _ in range(5):
            results[i] = bits(f.eval_multi(x))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)
