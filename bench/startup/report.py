"""Prints the medians of a hyperfine export and each one's ratio to quorin --help."""
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
base = next(r for r in results if r["command"] == "quorin --help")["median"]
print(f"{'command':<20} {'median ms':>10} {'mean ms':>9} {'x quorin --help':>16}")
for r in results:
    print(f"{r['command']:<20} {r['median'] * 1e3:>10.2f} {r['mean'] * 1e3:>9.2f}"
          f" {r['median'] / base:>16.1f}")
