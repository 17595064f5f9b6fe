"""Prints the medians of a hyperfine export: wall time, CPU time (user and
system, means), the time over a bare process start (/bin/true) and each
one's ratio to quorin --help."""
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
by_name = {r["command"]: r for r in results}
base = by_name["quorin --help"]["median"]
floor = by_name["true"]["median"] if "true" in by_name else 0.0
print(f"{'command':<20} {'median ms':>10} {'cpu ms':>8} {'over true':>10}"
      f" {'x quorin --help':>16}")
for r in results:
    cpu = (r.get("user", 0.0) + r.get("system", 0.0)) * 1e3
    print(f"{r['command']:<20} {r['median'] * 1e3:>10.2f} {cpu:>8.2f}"
          f" {(r['median'] - floor) * 1e3:>10.2f} {r['median'] / base:>16.1f}")
