#pragma once
// What the client relies on of the Velvorn model server: the programmatic
// identifier it is registered under and the names of the members it calls.
// Every call is late-bound, looked up by name on each use. These are the whole
// of what the client may call on a separately installed server: a member a
// server offers beyond them (the built server's LastError, for its own tests)
// is never called.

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
}  // namespace member

// OpenModel's statuses that the client tells apart; every other non-zero
// status means the file is not a valid model.
inline constexpr int kOpened = 0;
inline constexpr int kFileNotFound = 2;

}  // namespace model
