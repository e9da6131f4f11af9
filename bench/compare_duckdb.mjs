// compare_duckdb.mjs <data.csv> [<results.tsv>] [--save <out.csv> [--sync]]
//
// One measured run of the same work done in DuckDB (npm's @duckdb/node-api,
// an in-memory database on all cores), for bench/compare. Timed on a
// monotonic clock:
//   load  read_csv of the data file with every column as text into a table,
//         as the grid holds texts;
//   fire  one SQL statement: the input columns and Open cast to doubles, the
//         example model (examples/qqqq.md) evaluated: formula, missing rows,
//         signals, positions and equity; the three result columns as
//         8-significant-digit texts (printf "%.8g") in a table of results.
// Prints "rows=<n> load_s=<seconds> fire_s=<seconds>". With a second argument,
// writes "output<TAB>signal<TAB>equity<TAB>output_value<TAB>equity_value" per
// row, the last two the doubles behind the texts, for classifying differences.
// With --save, a table of the data columns and the three result columns, as
// the program's grid holds them, is made (not timed) and then written there
// with COPY ... TO (save_s=). With --sync as well, the file COPY wrote and its
// folder are then synced to the disk inside the same timed span, as the
// program's save does before it takes the target's name: the same work, on
// the disk when it returns.
// Peak memory is measured by the caller.

import { DuckDBInstance } from '@duckdb/node-api';
import { closeSync, fsyncSync, openSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { performance } from 'node:perf_hooks';

const MISSING = -999999;

// The signal of row r is acted on at the open of row r + 1; a row without one
// keeps the position, which is flat before the first signal. So the position
// held from open(r - 1) to open(r) is the last signal up to r - 2, and the
// equity is the running sum of that position times the change of the open.
const FIRE = `
CREATE TABLE results AS
WITH numbers AS (
  SELECT row_number() OVER () AS rn,
         CAST("Open" AS DOUBLE) AS open, CAST("High" AS DOUBLE) AS high, CAST("Low" AS DOUBLE) AS low,
         CAST("Close" AS DOUBLE) AS close, CAST("Volume" AS DOUBLE) AS volume
  FROM bars),
evaluated AS (
  SELECT *, close + 0.25 * (high - low) * ((close - low) - (high - close)) / (high - low)
                    * least(volume / 1000000, 1) AS output
  FROM numbers),
marked AS (
  SELECT *, (high = low OR NOT isfinite(output) OR output = ${MISSING}) AS missing FROM evaluated),
signalled AS (
  SELECT *, CASE WHEN missing THEN 0 WHEN output > close THEN 1 WHEN output < close THEN -1 ELSE 0 END AS signal
  FROM marked),
positioned AS (
  SELECT *, coalesce(last_value(CASE WHEN signal <> 0 THEN signal END IGNORE NULLS)
                     OVER (ORDER BY rn ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), 0) AS position
  FROM signalled),
moves AS (
  SELECT *, coalesce(lag(position, 2) OVER (ORDER BY rn), 0) AS held, open - lag(open) OVER (ORDER BY rn) AS change
  FROM positioned),
valued AS (
  SELECT *, sum(CASE WHEN held = 0 OR change IS NULL OR NOT isfinite(change) THEN 0.0 ELSE held * change END)
            OVER (ORDER BY rn ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS equity
  FROM moves)
SELECT rn,
       CASE WHEN missing THEN '*' ELSE printf('%.8g', output) END AS "Formula output",
       CASE signal WHEN 1 THEN 'Long' WHEN -1 THEN 'Short' ELSE '' END AS "Signal",
       printf('%.8g', equity) AS "Equity",
       CASE WHEN missing THEN ${MISSING} ELSE output END AS output_value,
       equity AS equity_value
FROM valued`;

// Puts the file at path on the disk: its bytes, and the folder's entry for it.
function syncToDisk(path) {
  for (const [name, flags] of [[path, 'r+'], [dirname(path), 'r']]) {
    const fd = openSync(name, flags);
    try {
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
  }
}

async function main(argv) {
  let save = null;
  const syncAt = argv.indexOf('--sync');
  const sync = syncAt >= 0;
  if (sync) argv = argv.slice(0, syncAt).concat(argv.slice(syncAt + 1));
  const at = argv.indexOf('--save');
  if (at >= 0) {
    save = argv[at + 1];
    argv = argv.slice(0, at).concat(argv.slice(at + 2));
  }
  if (argv.length < 1 || argv.length > 2 || (at >= 0 && !save) || (sync && !save)) {
    console.error('usage: compare_duckdb.mjs <data.csv> [<results.tsv>] [--save <out.csv> [--sync]]');
    return 2;
  }
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  const path = argv[0].replaceAll("'", "''");

  const start = performance.now();
  await connection.run(`CREATE TABLE bars AS SELECT * FROM read_csv('${path}', header = true, all_varchar = true)`);
  const loaded = performance.now();
  await connection.run(FIRE);
  const fired = performance.now();

  const count = (await connection.runAndReadAll('SELECT count(*) FROM bars')).getRows()[0][0];
  let line = `rows=${count} load_s=${((loaded - start) / 1000).toFixed(6)} fire_s=${((fired - loaded) / 1000).toFixed(6)}`;
  if (save) {
    await connection.run(`CREATE TABLE saved AS SELECT * FROM bars POSITIONAL JOIN
      (SELECT "Formula output", "Signal", "Equity" FROM results ORDER BY rn)`);
    const before = performance.now();
    await connection.run(`COPY saved TO '${save.replaceAll("'", "''")}' (HEADER, DELIMITER ',')`);
    if (sync) syncToDisk(save);
    line += ` save_s=${((performance.now() - before) / 1000).toFixed(6)}`;
  }
  console.log(line);
  if (argv.length === 2) {
    const reader = await connection.runAndReadAll(
      'SELECT "Formula output", "Signal", "Equity", output_value, equity_value FROM results ORDER BY rn');
    const lines = reader.getRows().map((row) => row.map(String).join('\t'));
    writeFileSync(argv[1], lines.join('\n') + '\n', 'ascii');
  }
  return 0;
}

process.exitCode = await main(process.argv.slice(2));
