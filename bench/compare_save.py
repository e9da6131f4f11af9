"""compare_save.py --build-dir DIR --duckdb-dir DIR [--runs N] [--sizes 1000000,5000000]

Saving the fired grid against the peers, side by side in one run, and the
second open of a data file, for bench/compare_save:
  program  compare_ours --save (the window's "Save results as...": the grid's
           data and result columns as a comma-separated file, written whole
           and synced to the disk) and --reopen (the data file opened once
           more through "Open data file..." into the full grid; resident
           memory after the first load and after the second);
  no sync  the same save under eatmydata, which makes the syncs do nothing:
           the program's work without waiting for the disk, as pandas and
           DuckDB as it runs save (neither syncs);
  pandas   compare_peer.py --save: DataFrame.to_csv(index=False);
  DuckDB   compare_duckdb.mjs --save: COPY ... TO of a table of the same
           columns, as it runs (no sync);
  DuckDB synced  the same COPY ... TO, then the file it wrote and its folder
           synced to the disk inside the timed span (--sync): the same work
           as the program's save, durable when it returns.
The sides take turns at going first, and the disk is synced before each run
(untimed), so that no side's time holds the writing out of the file the side
before it left unsynced; medians of N runs (default 5). --sides leaves sides
out (pandas takes long; duckdb runs both DuckDB sides). Then the
program's file is read by pandas (read_csv), DuckDB (read_csv) and Python's
csv module (RFC 4180, texts as they are), and every value is compared: each
column as numbers where all three read numbers, as texts otherwise.
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from compare_run import Sides, run_measured  # noqa: E402


def measure(sides, side, data, out, extra=()):
    if side == "nosync":
        command = ["eatmydata"] + sides.command("ours", data)
    elif side == "duckdbsync":
        command = sides.command("duckdb", data)
        extra = ["--sync"] + list(extra)
    else:
        command = sides.command(side, data)
    command += ["--save", str(out)] + list(extra)
    os.sync()  # what the side before left for the disk is written out first, untimed
    fields, peak = run_measured(command, sides.env)
    return fields, peak


READ_BACK = """
import { DuckDBInstance } from '@duckdb/node-api';
import { writeFileSync } from 'node:fs';
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
const path = process.argv[2].replaceAll("'", "''");
const reader = await connection.runAndReadAll(`SELECT * FROM read_csv('${path}', header = true)`);
const names = reader.columnNames();
const types = reader.columnTypes().map(String);
const rows = reader.getRows();
const lines = [names.join('\\t'), types.join('\\t')];
for (const row of rows) lines.push(row.map((v) => (v === null ? '' : String(v))).join('\\t'));
writeFileSync(process.argv[3], lines.join('\\n') + '\\n');
"""


def read_back(saved, duckdb_dir, work):
    """Every column of the saved file as pandas, DuckDB and the csv module read it."""
    import csv

    import pandas as pd

    frame = pd.read_csv(saved)
    with open(saved, newline="") as f:
        plain = list(csv.reader(f))
    script = duckdb_dir / "read_back.mjs"
    script.write_text(READ_BACK)
    tsv = work / "duckdb.tsv"
    subprocess.run(["node", str(script), str(saved), str(tsv)], check=True)
    lines = tsv.read_text().split("\n")[:-1]
    names = lines[0].split("\t")
    types = lines[1].split("\t")
    duck = [line.split("\t") for line in lines[2:]]
    return frame, plain, names, types, duck


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def same_number(a, b):
    if a is None or b is None:
        return a is None and b is None
    return a == b or (math.isnan(a) and math.isnan(b))


def check(saved, duckdb_dir, work):
    frame, plain, names, types, duck = read_back(saved, duckdb_dir, work)
    heading, rows = plain[0], plain[1:]
    problems = []
    if list(frame.columns) != heading or names != heading:
        problems.append(f"headings: csv {heading}, pandas {list(frame.columns)}, DuckDB {names}")
    if not (len(frame) == len(rows) == len(duck)):
        problems.append(f"rows: csv {len(rows)}, pandas {len(frame)}, DuckDB {len(duck)}")
    for c, name in enumerate(heading):
        texts = [row[c] for row in rows]
        column = frame[name].tolist()
        duck_texts = [row[c] for row in duck]
        numeric = all(t == "" or number(t) is not None for t in texts)
        for r, text in enumerate(texts):
            expected = (None if text == "" else number(text)) if numeric else text
            panda = column[r]
            if numeric:
                got_pandas = None if (isinstance(panda, float) and math.isnan(panda)) else float(panda)
                got_duck = None if duck_texts[r] == "" else number(duck_texts[r])
                ok = same_number(got_pandas, expected) and same_number(got_duck, expected)
            else:
                got_pandas = "" if (isinstance(panda, float) and math.isnan(panda)) else str(panda)
                got_duck = duck_texts[r]
                ok = got_pandas == expected and got_duck == expected
            if not ok:
                problems.append(f"{name} row {r + 1}: file {text!r}, pandas {panda!r}, DuckDB {duck_texts[r]!r}")
                break
    return problems, dict(zip(names, types))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--duckdb-dir", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="1000000,5000000")
    parser.add_argument("--sides", default="ours,nosync,pandas,duckdb",
                        help="which sides run, of ours,nosync,pandas,duckdb (ours always; duckdb is DuckDB"
                        " as it runs and DuckDB synced)")
    parser.add_argument("--out-dir", type=Path, help="where the saved files go (default: in the build dir);"
                        " a tmpfs shows the work without the disk")
    args = parser.parse_args()
    build_dir, duckdb_dir = args.build_dir.resolve(), args.duckdb_dir.resolve()
    sides = Sides(build_dir, here.parent / "examples" / "qqqq.md", duckdb_dir)
    data_dir = build_dir / "compare-data"
    data_dir.mkdir(exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="compare-save-", dir=args.out_dir or build_dir))
    asked = args.sides.split(",")
    order = [side for side in ["ours", "nosync", "pandas", "duckdb", "duckdbsync"]
             if side == "ours" or side in asked or (side == "duckdbsync" and "duckdb" in asked)]
    if "nosync" in order and shutil.which("eatmydata") is None:
        sys.exit("compare_save.py: the no-sync row needs eatmydata (Debian's package of that name), or --sides without nosync")
    print(f"{args.runs} runs each, medians; load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}"
          f" {os.getloadavg()[2]:.2f}; saved in {args.out_dir or build_dir}", flush=True)
    # Ratios are peer / program: how many times the program is faster. Like
    # with like: the program against DuckDB synced, and the program without
    # sync against DuckDB as it runs.
    print(f"{'rows':>9} {'program s':>10} {'no sync s':>10} {'pandas s':>9} {'DuckDB s':>9} {'DuckDB sync s':>14}"
          f" {'DuckDB/ours':>12} {'DuckDB/nosync':>14} {'DuckDBsync/ours':>16} {'pandas/ours':>12}"
          f" {'load s':>7} {'reopen s':>9} {'RSS 1st MB':>11} {'RSS 2nd MB':>11} {'RSS 3rd MB':>11}")
    for rows in (int(size) for size in args.sizes.split(",")):
        data = data_dir / f"bars_{rows}.csv"
        if not data.exists():
            subprocess.run([str(build_dir / "bench" / "gen_data"), str(rows), str(data)], check=True)
        saves = {side: [] for side in order}
        ours = {"load_s": [], "reopen_s": [], "rss_first_mb": [], "rss_second_mb": [], "rss_third_mb": []}
        for run in range(args.runs):
            turn = order[run % len(order):] + order[:run % len(order)]
            for side in turn:
                out = work / f"{side}.csv"
                fields, _ = measure(sides, side, data, out, ["--reopen"] if side == "ours" else [])
                saves[side].append(float(fields["save_s"]))
                if side == "ours":
                    for key in ours:
                        ours[key].append(float(fields[key]))
        med = {side: statistics.median(values) for side, values in saves.items()}
        o = {key: statistics.median(values) for key, values in ours.items()}

        def cell(value, width, digits):
            return f"{value:>{width}.{digits}f}" if value is not None else f"{'-':>{width}}"

        seconds = {side: med.get(side) for side in ["ours", "nosync", "pandas", "duckdb", "duckdbsync"]}

        def ratio(peer, side):
            return seconds[peer] / seconds[side] if seconds[peer] and seconds[side] else None

        print(f"{rows:>9} {cell(seconds['ours'], 10, 3)} {cell(seconds['nosync'], 10, 3)}"
              f" {cell(seconds['pandas'], 9, 3)} {cell(seconds['duckdb'], 9, 3)} {cell(seconds['duckdbsync'], 14, 3)}"
              f" {cell(ratio('duckdb', 'ours'), 12, 2)} {cell(ratio('duckdb', 'nosync'), 14, 2)}"
              f" {cell(ratio('duckdbsync', 'ours'), 16, 2)}"
              f" {cell(ratio('pandas', 'ours'), 12, 2)}"
              f" {o['load_s']:>7.3f} {o['reopen_s']:>9.3f} {o['rss_first_mb']:>11.0f} {o['rss_second_mb']:>11.0f}"
              f" {o['rss_third_mb']:>11.0f}",
              flush=True)
        problems, types = check(work / "ours.csv", duckdb_dir, work)
        print(f"          read back by pandas and DuckDB ({', '.join(f'{k} {v}' for k, v in types.items())}): "
              + ("the same values" if not problems else "; ".join(problems[:5])), flush=True)
        for side in order:
            (work / f"{side}.csv").unlink(missing_ok=True)
    shutil.rmtree(work, ignore_errors=True)
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
