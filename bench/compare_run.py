"""The side-by-side run behind bench/compare: generates the data files, runs
compare_ours and the two peers (compare_peer.py with pandas and numpy,
compare_duckdb.mjs with DuckDB) in turn, each run its own process, and reports
medians of the phase times and of the processes' peak resident memory as a
table, a CSV and a log-log plot. Beside them, compare_limit measures the
machine's own limit for the load (reading the file, counting its lines, a
vector split into the records the grid keeps, the first touch of the kept
bytes), and the load is held against that. Before timing, it checks on the
10,000-line file that every peer wrote the same result texts as the program.
"""

import argparse
import csv
import decimal
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SIZES = [10_000, 100_000, 1_000_000, 5_000_000, 20_000_000]
CHECK_ROWS = 10_000
QUICK_ROWS = 1_000_000  # the largest size of --quick
TARGET_SIZES = [1_000_000, 5_000_000]
GROWTH_FROM, GROWTH_TO = 1_000_000, 20_000_000
PHASES = ["load", "fire"]
PEERS = ["pandas", "duckdb"]
SIDES = ["ours"] + PEERS
LIMIT_PHASES = ["read", "count", "split", "touch"]
LIMIT_SIZES = [5_000_000, 20_000_000]  # where the load must be within 2x of the limit
LABELS = {"ours": "program", "pandas": "pandas + numpy", "duckdb": "DuckDB"}

here = Path(__file__).resolve().parent


def run_measured(command, env):
    """Runs command; returns (its "key=value" output as a dict, peak RSS in MB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text, errors = out.read().decode(), err.read().decode()
    if child.returncode != 0:
        sys.exit(f"{command[0]} failed ({child.returncode}):\n{errors}{text}")
    fields = dict(item.split("=", 1) for item in text.split())
    return fields, usage.ru_maxrss / 1024.0  # ru_maxrss is in KiB on Linux


class Sides:
    def __init__(self, build_dir, model, duckdb_dir, cpus=None):
        self.ours = build_dir / "bench" / "compare_ours"
        self.limit = build_dir / "bench" / "compare_limit"
        # Every side, and the limit, on the same processors when asked.
        self.prefix = ["taskset", "-c", cpus] if cpus else []
        self.model = model
        # Node finds @duckdb/node-api from the script's own directory, where
        # bench/compare installed it.
        self.duckdb_script = duckdb_dir / "compare_duckdb.mjs"
        shutil.copyfile(here / "compare_duckdb.mjs", self.duckdb_script)
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                        OLE_CLASS_REGISTRY=str(build_dir / "registry"))
        runtime = Path(tempfile.mkdtemp(prefix="compare-xdg-"))
        runtime.chmod(0o700)
        self.env["XDG_RUNTIME_DIR"] = str(runtime)

    def command(self, side, data, results=None):
        if side == "ours":
            command = [str(self.ours), str(data), str(self.model)]
        elif side == "pandas":
            command = [sys.executable, str(here / "compare_peer.py"), str(data)]
        else:
            command = ["node", str(self.duckdb_script), str(data)]
        return self.prefix + command + ([str(results)] if results else [])

    def run(self, side, data, rows, results=None):
        fields, peak = run_measured(self.command(side, data, results), self.env)
        if int(fields["rows"]) != rows:
            sys.exit(f"{side} saw {fields['rows']} rows in {data}, not {rows}")
        return float(fields["load_s"]), float(fields["fire_s"]), peak

    def run_limit(self, data, rows):
        """The machine's limit for loading data: {phase: seconds}."""
        fields, _ = run_measured(self.prefix + [str(self.limit), str(data)], self.env)
        if int(fields["rows"]) != rows:
            sys.exit(f"compare_limit saw {fields['rows']} rows in {data}, not {rows}")
        return {key: float(fields[f"{key}_s"]) for key in LIMIT_PHASES + ["limit"]}


# --- checking the result texts ---------------------------------------------

def general8(value):
    """The grid's number format for a double: 18 significant digits (nearest),
    then cut to 8 with halves away from zero; fixed notation for
    0.0001 <= magnitude < 1e8, else d.dddE<exponent>."""
    if value == 0:
        return "0"
    if math.isinf(value):
        return "-INF" if value < 0 else "INF"
    sign = "-" if value < 0 else ""
    d18 = decimal.Decimal(f"{abs(value):.17e}")
    d8 = decimal.Context(prec=8, rounding=decimal.ROUND_HALF_UP).plus(d18)
    digits = "".join(map(str, d8.as_tuple().digits)).rstrip("0")
    exponent = d8.adjusted()  # the magnitude is d.ddd x 10^exponent
    if -4 <= exponent < 8:
        if exponent >= 0:
            whole, fraction = digits[:exponent + 1].ljust(exponent + 1, "0"), digits[exponent + 1:]
        else:
            whole, fraction = "0", "0" * (-exponent - 1) + digits
        return sign + whole + ("." + fraction if fraction else "")
    return f"{sign}{digits[0]}{'.' + digits[1:] if len(digits) > 1 else ''}E{exponent}"


def classify(ours, peer, value):
    """Why the two texts of one numeric cell differ: 'notation', 'halfway'
    or 'tie' (documented formatting or last-bit evaluation order), or 'real'."""
    try:
        a, b = float(ours), float(peer)
    except ValueError:
        return "real"
    if a == b:
        return "notation"  # e.g. 1.5E-5 against 1.5e-05
    if general8(value) == ours:
        return "halfway"  # ours rounds the 18-digit form, printf the exact double
    # Both 8-digit neighbours of one value: the sides' doubles straddle the
    # rounding boundary by a few units in the last place.
    boundary = (a + b) / 2
    if abs(value - boundary) <= 8 * math.ulp(value) and abs(a - b) <= 2 * abs(value) * 1e-7:
        return "tie"
    return "real"


def check_results(sides, data, rows, work):
    ours_file = work / "ours.tsv"
    sides.run("ours", data, rows, ours_file)
    same = True
    for peer in PEERS:
        peer_file = work / f"{peer}.tsv"
        sides.run(peer, data, rows, peer_file)
        same = check_peer(peer, ours_file, peer_file, rows) and same
    return same


def check_peer(peer, ours_file, peer_file, rows):
    counts = {"notation": 0, "halfway": 0, "tie": 0, "real": 0}
    examples = []
    with open(ours_file, encoding="ascii") as ours_in, open(peer_file, encoding="ascii") as peer_in:
        for row, (ours_line, peer_line) in enumerate(zip(ours_in, peer_in), start=1):
            ours_cells = ours_line.rstrip("\n").split("\t")
            peer_cells = peer_line.rstrip("\n").split("\t")
            values = {0: float(peer_cells[3]), 2: float(peer_cells[4])}
            for column, name in ((0, "output"), (1, "signal"), (2, "equity")):
                if ours_cells[column] == peer_cells[column]:
                    continue
                kind = "real" if column == 1 else classify(ours_cells[column], peer_cells[column], values[column])
                counts[kind] += 1
                if kind == "real" and len(examples) < 5:
                    examples.append(f"  row {row} {name}: ours {ours_cells[column]!r}, peer {peer_cells[column]!r}")
    compared = rows * 3
    print(f"result check of {LABELS[peer]} on {rows} rows ({compared} cells): "
          f"{compared - sum(counts.values())} identical; formatting differences of the peer: "
          f"{counts['notation']} notation (exponent spelling), {counts['halfway']} halfway rounding, "
          f"{counts['tie']} last-digit ties from evaluation order; {counts['real']} real differences")
    for line in examples:
        print(line)
    return counts["real"] == 0


# --- machine --------------------------------------------------------------

def machine_description():
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB RAM"
    except OSError:
        pass
    os_name = platform.platform()
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                os_name = line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    versions = subprocess.run([sys.executable, "-c",
                               "import pandas, numpy; print(pandas.__version__, numpy.__version__)"],
                              capture_output=True, text=True).stdout.split()
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    duckdb = duckdb_dir_version()
    return (f"{model}, {os.cpu_count()} logical CPUs, {memory}; {os_name}; "
            f"Python {platform.python_version()}, pandas {versions[0]}, numpy {versions[1]}; "
            f"Node {node}, @duckdb/node-api {duckdb}")


DUCKDB_DIR = None


def duckdb_dir_version():
    try:
        import json
        package = DUCKDB_DIR / "node_modules" / "@duckdb" / "node-api" / "package.json"
        return json.loads(package.read_text())["version"]
    except (OSError, ValueError, KeyError, TypeError):
        return "unknown"


def available_mb():
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("inf")


# --- report -----------------------------------------------------------------

def ratio(ours, peer):
    if ours is None or peer is None:
        return None
    return peer / ours if ours > 0 else float("inf")


def shown(value, digits, width):
    return f"{'-':>{width}}" if value is None else f"{value:>{width}.{digits}f}"


def write_plot(path, table, sizes):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (times, memory) = plt.subplots(1, 2, figsize=(11, 4.5))
    colours = {"ours": "tab:blue", "pandas": "tab:orange", "duckdb": "tab:green"}
    for side in SIDES:
        for phase, marker, line in (("load", "o", "-"), ("fire", "s", "--")):
            points = [(n, table[(phase, n)][side]) for n in sizes if table[(phase, n)][side] is not None]
            times.plot([n for n, _ in points], [v for _, v in points], line, color=colours[side], marker=marker,
                       label=f"{phase}, {LABELS[side]}")
        points = [(n, table[("peak_rss", n)][side]) for n in sizes if table[("peak_rss", n)][side] is not None]
        memory.plot([n for n, _ in points], [v for _, v in points], "-", color=colours[side], marker="^",
                    label=LABELS[side])
    for axes in (times, memory):
        axes.set_xscale("log")
        axes.set_yscale("log")
        axes.set_xlabel("data rows")
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize=8)
    times.set_ylabel("seconds (median)")
    times.set_title("Time per phase")
    memory.set_ylabel("peak resident memory, MB (median)")
    memory.set_title("Peak memory per process")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main():
    global DUCKDB_DIR
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--out", type=Path, default=here / "results", help="where the CSV and the plot go")
    parser.add_argument("--data-dir", type=Path, help="where the generated files are kept (default: in the build dir)")
    parser.add_argument("--duckdb-dir", type=Path, help="where @duckdb/node-api is installed (default: in the build dir)")
    parser.add_argument("--quick", action="store_true", help="skip the 5,000,000- and 20,000,000-line files")
    parser.add_argument("--runs", type=int, default=5, help="runs per side and size (at most 3 above 1,000,000 lines)")
    parser.add_argument("--sizes", help="comma-separated data line counts to run instead of the default ones")
    parser.add_argument("--taskset", metavar="CPUS", help="run every side and the limit under taskset -c CPUS")
    args = parser.parse_args()

    build_dir = args.build_dir.resolve()
    data_dir = (args.data_dir or build_dir / "compare-data").resolve()
    DUCKDB_DIR = (args.duckdb_dir or build_dir / "duckdb-peer").resolve()
    data_dir.mkdir(parents=True, exist_ok=True)
    args.out.mkdir(parents=True, exist_ok=True)
    sizes = [n for n in SIZES if not (args.quick and n > QUICK_ROWS)]
    if args.sizes:
        try:
            sizes = sorted({int(n.replace("_", "")) for n in args.sizes.split(",") if n.strip()})
        except ValueError:
            sys.exit(f"--sizes takes comma-separated line counts, not {args.sizes!r}")
        if not sizes or min(sizes) < 1:
            sys.exit("--sizes takes line counts of at least 1")
    sides = Sides(build_dir, here.parent / "examples" / "qqqq.md", DUCKDB_DIR, args.taskset)
    if args.taskset:
        print(f"every side and the limit run under taskset -c {args.taskset}", flush=True)

    files = {}
    for rows in sorted(set(sizes) | {CHECK_ROWS}):
        files[rows] = data_dir / f"bars_{rows}.csv"
        if not files[rows].exists():
            print(f"generating {rows} data lines ...", flush=True)
            subprocess.run([str(build_dir / "bench" / "gen_data"), str(rows), str(files[rows])], check=True)

    load_before = os.getloadavg()[0]
    if load_before > (os.cpu_count() or 1) / 4:
        print(f"note: the machine is busy (load average {load_before:.1f}); the times will scatter", flush=True)

    with tempfile.TemporaryDirectory(prefix="compare-check-") as work:
        same = check_results(sides, files[CHECK_ROWS], CHECK_ROWS, Path(work))

    samples = {}
    limits_seen = {}
    peaks = {}  # the largest peak each side reached so far, and at which size
    for rows in sizes:
        runs = args.runs if rows <= QUICK_ROWS else max(1, min(args.runs, 3))
        print(f"{rows} rows: {runs} runs per side ...", flush=True)
        # A side whose peak memory, grown in proportion from the last size,
        # would not fit what the machine has free is left out at this size
        # rather than let it take the memory others on the machine use.
        active = []
        for side in SIDES:
            samples[(side, rows)] = {"load": [], "fire": [], "peak_rss": []}
            if side in peaks:
                expected = peaks[side][0] * rows / peaks[side][1]
                if expected > 0.8 * available_mb():
                    print(f"  {LABELS[side]} left out: about {expected:.0f} MB expected, "
                          f"{available_mb():.0f} MB available", flush=True)
                    continue
            active.append(side)
        for i in range(runs):
            # Rotate which side goes first, so none always finds the cache warmer.
            for side in active[i % len(active):] + active[:i % len(active)]:
                load, fire, peak = sides.run(side, files[rows], rows)
                for key, value in (("load", load), ("fire", fire), ("peak_rss", peak)):
                    samples[(side, rows)][key].append(value)
            for key, value in sides.run_limit(files[rows], rows).items():
                limits_seen.setdefault(rows, {}).setdefault(key, []).append(value)
        for side in active:
            peaks[side] = (max(samples[(side, rows)]["peak_rss"]), rows)

    table = {}
    for rows in sizes:
        for key in PHASES + ["peak_rss"]:
            entry = {}
            for side in SIDES:
                values = samples[(side, rows)][key]
                entry[side] = statistics.median(values) if values else None
            for peer in PEERS:
                entry[f"{peer}_ratio"] = ratio(entry["ours"], entry[peer])
            table[(key, rows)] = entry

    print()
    print(f"{'phase':<6} {'rows':>9} {'ours_s':>9} {'pandas_s':>9} {'ratio':>7} {'duckdb_s':>9} {'ratio':>7}"
          "   (ratio = peer / ours; medians)")
    for rows in sizes:
        for phase in PHASES:
            e = table[(phase, rows)]
            print(f"{phase:<6} {rows:>9} {shown(e['ours'], 4, 9)} {shown(e['pandas'], 4, 9)} "
                  f"{shown(e['pandas_ratio'], 2, 7)} {shown(e['duckdb'], 4, 9)} {shown(e['duckdb_ratio'], 2, 7)}")
    print()
    print(f"{'memory':<6} {'rows':>9} {'ours_MB':>9} {'pandas_MB':>9} {'ratio':>7} {'duckdb_MB':>9} {'ratio':>7}"
          "   (peak resident set of the process)")
    for rows in sizes:
        e = table[("peak_rss", rows)]
        print(f"{'peak':<6} {rows:>9} {shown(e['ours'], 1, 9)} {shown(e['pandas'], 1, 9)} "
              f"{shown(e['pandas_ratio'], 2, 7)} {shown(e['duckdb'], 1, 9)} {shown(e['duckdb_ratio'], 2, 7)}")

    print()
    print(f"{'limit':<6} {'rows':>9} {'read_ms':>8} {'count_ms':>8} {'split_ms':>8} {'touch_ms':>8} "
          f"{'limit_ms':>8} {'ours_ms':>8} {'x_limit':>7} {'ns/row':>7} {'limit':>6} {'duckdb':>7}"
          "   (load; medians; x_limit = ours / limit)")
    limit_table = {}
    for rows in sizes:
        limit = {key: statistics.median(values) for key, values in limits_seen[rows].items()}
        limit_table[rows] = limit
        ours, duckdb = table[("load", rows)]["ours"], table[("load", rows)]["duckdb"]
        per_row = lambda seconds: f"{'-':>7}" if seconds is None else f"{seconds / rows * 1e9:>7.1f}"
        print(f"{'load':<6} {rows:>9} " + " ".join(f"{limit[key] * 1e3:>8.2f}" for key in LIMIT_PHASES + ["limit"]) +
              f" {ours * 1e3:>8.2f} {ours / limit['limit']:>7.2f} {per_row(ours)} {per_row(limit['limit']):>6} "
              f"{per_row(duckdb)}")

    csv_path = args.out / "compare.csv"
    with open(csv_path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["phase", "rows", "ours", "pandas", "pandas_ratio", "duckdb", "duckdb_ratio", "unit"])
        for rows in sizes:
            for key, unit, digits in (("load", "s", 6), ("fire", "s", 6), ("peak_rss", "MB", 1)):
                e = table[(key, rows)]
                cells = [("" if e[side] is None else f"{e[side]:.{digits}f}") for side in SIDES]
                ratios = [("" if e[f"{p}_ratio"] is None else f"{e[f'{p}_ratio']:.2f}") for p in PEERS]
                writer.writerow([key, rows, cells[0], cells[1], ratios[0], cells[2], ratios[1], unit])
        for rows in sizes:
            writer.writerow(["load_limit", rows, f"{limit_table[rows]['limit']:.6f}", "", "", "", "", "s"])

    print()
    if GROWTH_TO in sizes:
        for phase in PHASES:
            per_row = [table[(phase, n)]["ours"] / n for n in (GROWTH_FROM, GROWTH_TO)]
            growth = per_row[1] / per_row[0]
            verdict = "ok" if growth <= 1.2 else "MISS (more than 1.2x)"
            print(f"growth of our {phase} time per row, {GROWTH_FROM} to {GROWTH_TO} rows: "
                  f"{per_row[0] * 1e9:.0f} ns to {per_row[1] * 1e9:.0f} ns, x{growth:.2f} {verdict}")
    limits = {1_000_000: 0.12, 5_000_000: 0.5}
    wanted = {("load", "duckdb"): 2.0, ("load", "pandas"): 15.0, ("fire", "duckdb"): 4.0, ("fire", "pandas"): 10.0}
    for rows in (n for n in TARGET_SIZES if n in sizes):
        for phase in PHASES:
            ours = table[(phase, rows)]["ours"]
            print(f"target at {rows} rows, {phase} at most {limits[rows]} s: {ours:.3f} s "
                  f"{'met' if ours <= limits[rows] else 'MISSED'}")
            for peer in PEERS:
                got = table[(phase, rows)][f"{peer}_ratio"]
                if got is not None:
                    need = wanted[(phase, peer)]
                    print(f"target at {rows} rows, {phase} at least {need:g}x faster than {LABELS[peer]}: "
                          f"x{got:.2f} {'met' if got >= need else 'MISSED'}")
        # Peak memory against the file, over the smallest run's peak as the
        # nearest to an empty program.
        size_mb = files[rows].stat().st_size / 2**20
        over = table[("peak_rss", rows)]["ours"] - table[("peak_rss", sizes[0])]["ours"]
        print(f"target at {rows} rows, peak memory beyond the {sizes[0]}-line run's at most 2.3x the file "
              f"({size_mb:.0f} MB): {over:.0f} MB, x{over / size_mb:.2f} {'met' if over <= 2.3 * size_mb else 'MISSED'}")

    for rows in (n for n in LIMIT_SIZES if n in sizes):
        got = table[("load", rows)]["ours"] / limit_table[rows]["limit"]
        print(f"target at {rows} rows, load within 2x of the machine's limit: x{got:.2f} "
              f"{'met' if got <= 2.0 else 'MISSED'}")

    machine = f"{machine_description()}; load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
    (args.out / "compare-machine.txt").write_text(machine + "\n")
    plot_path = args.out / "compare.png"
    write_plot(plot_path, table, sizes)
    print(f"\nmachine: {machine}")
    print(f"wrote {csv_path} and {plot_path}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
