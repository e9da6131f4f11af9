"""compare_peer.py <data.csv> [<results.tsv>] [--save <out.csv>]

One measured run of the same work done with pandas and numpy, for
bench/compare. Timed on a monotonic clock:
  load  pandas.read_csv of the data file with every column as text, as the
        grid holds texts;
  fire  the input columns and Open converted with astype(float), the example
        model (examples/qqqq.md) evaluated with numpy: formula, missing rows,
        signals, positions and equity; the three result columns formatted as
        8-significant-digit texts with "%.8g" and stored in the data frame.
Prints "rows=<n> load_s=<seconds> fire_s=<seconds>". With a second argument,
writes "output<TAB>signal<TAB>equity<TAB>output_repr<TAB>equity_repr" per row,
the last two the doubles behind the texts, for classifying differences.
With --save, the data frame (the data columns and the three result
columns) is then written there with to_csv(index=False) (save_s=).
Peak memory is measured by the caller.
"""

import sys
import time

import numpy as np
import pandas as pd

MISSING = -999999.0


def format_column(values):
    # The fastest general-format route measured here: Python floats through
    # the C printf formatter, no per-element numpy scalar.
    return list(map("%.8g".__mod__, values.tolist()))


def fire(df):
    high = df["High"].astype(float).to_numpy()
    low = df["Low"].astype(float).to_numpy()
    close = df["Close"].astype(float).to_numpy()
    volume = df["Volume"].astype(float).to_numpy()
    open_ = df["Open"].astype(float).to_numpy()
    rows = len(df)

    with np.errstate(divide="ignore", invalid="ignore"):
        output = close + 0.25 * (high - low) * ((close - low) - (high - close)) / (high - low) \
            * np.minimum(volume / 1000000, 1)
    missing = (high == low) | ~np.isfinite(output) | (output == MISSING)
    output[missing] = MISSING
    signal = np.where(missing, 0.0, (output > close).astype(float) - (output < close).astype(float))

    # The signal of row r is acted on at the open of row r + 1; a row without
    # one keeps the position, which is flat before the first signal. So the
    # position held from open(r - 1) to open(r) is the last signal up to r - 2.
    last = np.where(signal != 0, np.arange(rows), 0)
    np.maximum.accumulate(last, out=last)
    position = signal[last]
    held = np.zeros(rows)
    held[2:] = position[:-2]
    change = np.diff(open_)
    gain = held[1:] * change
    gain[~np.isfinite(change) | (held[1:] == 0)] = 0.0
    equity = np.empty(rows)
    if rows:
        equity[0] = 0.0
        np.cumsum(gain, out=equity[1:])

    output_text = format_column(output)
    for r in np.flatnonzero(missing).tolist():
        output_text[r] = "*"
    labels = np.array(["", "Long", "Short"], dtype=object)
    signal_text = labels[(signal == 1.0).astype(np.intp) + 2 * (signal == -1.0).astype(np.intp)]
    df["Formula output"] = output_text
    df["Signal"] = signal_text
    df["Equity"] = format_column(equity)
    return output, equity


def main(argv):
    save = None
    if "--save" in argv:
        at = argv.index("--save")
        save = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    if len(argv) not in (2, 3):
        print("usage: compare_peer.py <data.csv> [<results.tsv>] [--save <out.csv>]", file=sys.stderr)
        return 2
    start = time.perf_counter()
    df = pd.read_csv(argv[1], dtype=str)
    loaded = time.perf_counter()
    output, equity = fire(df)
    fired = time.perf_counter()
    line = f"rows={len(df)} load_s={loaded - start:.6f} fire_s={fired - loaded:.6f}"
    if save:
        before = time.perf_counter()
        df.to_csv(save, index=False)
        line += f" save_s={time.perf_counter() - before:.6f}"
    print(line, flush=True)
    if len(argv) == 3:
        with open(argv[2], "w", encoding="ascii", newline="\n") as out:
            for texts in zip(df["Formula output"], df["Signal"], df["Equity"], map(repr, output.tolist()),
                             map(repr, equity.tolist())):
                out.write("\t".join(texts) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
