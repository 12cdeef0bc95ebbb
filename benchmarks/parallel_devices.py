"""Benchmark: whole production runs of simulated devices, one after another and all
at once, each on its own worker thread as the host tool calls them.

With a realistic transfer rate the devices spend their time in the host library;
the engine releases the interpreter lock around every such call, so N devices at
once should take about as long as one. Prints the wall time of both ways and the
speed-up. Runs on Python 2.7 and 3:

    FW_BUILD_DIR=build PYTHONPATH=build/modules:native/python:tests/support \
        python3 benchmarks/parallel_devices.py [--devices 8] [--rate 20] [--rounds 3]
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "native", "python"), os.path.join(HERE, "..", "tests", "support")]

import enginetest  # noqa: E402
import hostsim  # noqa: E402

import Halvick  # noqa: E402,F401  (loaded before Production, as a host would)
import Production  # noqa: E402


def run(sim, tids, parallel):
    results = {}

    def worker(tid):
        results[tid] = Production.Production(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY, tid, 1, "")

    start = time.time()
    if parallel:
        threads = [threading.Thread(target=worker, args=(tid,)) for tid in tids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for tid in tids:
            worker(tid)
    elapsed = time.time() - start
    failed = [tid for tid, r in results.items() if r != 0]
    if failed:
        raise SystemExit("devices failed: %s" % failed)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=8)
    parser.add_argument("--rate", type=float, default=20.0, help="transfer rate per device, MB/s")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    out = sys.stdout  # every operation object replaces sys.stdout with its redirect
    sim = hostsim.HostSim()
    sim.set_package(enginetest.SAMPLE_PACKAGE)
    tids = [0x300 + i for i in range(args.devices)]
    best = {}
    for _ in range(args.rounds):
        for parallel in (False, True):
            for tid in tids:
                sim.attach(tid, flash="c000", rate=int(args.rate * 1e6))
            t = run(sim, tids, parallel)
            best[parallel] = min(best.get(parallel, t), t)
    out.write("%d devices at %.1f MB/s, best of %d rounds:\n" % (args.devices, args.rate, args.rounds))
    out.write("  one after another: %.3f s (%.3f s a device)\n" % (best[False], best[False] / args.devices))
    out.write("  all at once:       %.3f s\n" % best[True])
    out.write("  speed-up:          %.1fx\n" % (best[False] / best[True]))


if __name__ == "__main__":
    main()
