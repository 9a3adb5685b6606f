#!/usr/bin/python3
"""Google Benchmark JSON (--benchmark_format=json) to one `name value` line per figure:
<benchmark>.real_time_ns, then every counter (bytes_per_second, items_per_second, user counters)."""

import json
import re
import sys

STANDARD_KEYS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
    "aggregate_unit", "label", "error_occurred", "error_message",
}
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def figures(report):
    rows = report.get("benchmarks", [])
    # With repetitions, the median stands for the benchmark; otherwise each run does.
    if any(r.get("run_type") == "aggregate" for r in rows):
        rows = [r for r in rows if r.get("aggregate_name") == "median"]
        name_of = lambda r: r["run_name"]  # noqa: E731
    else:
        name_of = lambda r: r["name"]  # noqa: E731
    for row in rows:
        name = re.sub(r"\s+", "_", name_of(row))
        if row.get("error_occurred"):
            yield f"{name}.error", json.dumps(row.get("error_message", ""))
            continue
        yield f"{name}.real_time_ns", f"{row['real_time'] * TO_NS[row.get('time_unit', 'ns')]:.6g}"
        for key, value in row.items():
            if key not in STANDARD_KEYS and isinstance(value, (int, float)) and not isinstance(value, bool):
                yield f"{name}.{key}", f"{value:.6g}"


def main():
    failed = False
    for path in sys.argv[1:] or ["-"]:
        with (sys.stdin if path == "-" else open(path)) as f:
            for name, value in figures(json.load(f)):
                print(name, value)
                failed |= name.endswith(".error")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
