#pragma once
// Firing the model: one Predict call over every data row of the grid, the
// results written back into its result columns (datagrid/layout.h).

#include <chrono>

#include "vcl/modalwait.h"

namespace vcl {
class TStringGrid;
}
namespace model {
struct FiredEquity;
}

// How long a fire runs before its progress window shows.
inline std::chrono::milliseconds FireWaitDelay = vcl::TModalWait::DefaultDelay;

// The body of the "Fire Model" button's click. Reads the model's inputs from
// the grid columns whose headings equal the input names, sends all data rows
// to the server in one Predict call through ModelServer, and writes the output
// (or "*" for the missing-value marker) of every row the server answers for,
// the "Long"/"Short" signal where the signal is exactly 1 or -1 and, when the
// grid has an "Open" column, the equity. A signal cell of any other signal,
// and the equity column in a run without an "Open" column, keep what they
// held: a field of the data file, an earlier run's result or empty text. Any
// failure is raised; the grid is not written before Predict has returned.
// The window stays painted throughout, and Cancel applies until the grid is
// first written. With fired, a run that wrote every row's equity (one with an
// "Open" column) leaves there what the equity chart needs of it; any other
// leaves it as it was.
void FireModel(vcl::TStringGrid& grid, model::FiredEquity* fired = nullptr);
