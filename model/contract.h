#pragma once
// What the client relies on of the Velvorn model server: the programmatic
// identifier it is registered under and the names of the members it calls.
// Every call is late-bound, looked up by name on each use.

namespace model {

inline constexpr const char* kServerProgId = "Velvorn_Runtime.DLL";

namespace member {
inline constexpr const char* OpenModel = "OpenModel";
inline constexpr const char* formula = "formula";
inline constexpr const char* numinputs = "numinputs";
inline constexpr const char* innames = "innames";
inline constexpr const char* IsTradingStrategy = "IsTradingStrategy";
inline constexpr const char* MissingValue = "MissingValue";
inline constexpr const char* Predict = "Predict";
// Optional: the text of the last failure (what is wrong, and on which line).
// A server without it still works; its failures are told without a reason.
inline constexpr const char* LastError = "LastError";
}  // namespace member

// OpenModel's statuses that the client tells apart; every other non-zero
// status means the file is not a valid model.
inline constexpr int kOpened = 0;
inline constexpr int kFileNotFound = 2;

}  // namespace model
