#pragma once
// The program holds CAP_NET_RAW as a file capability, so whoever starts it runs it with a right
// they do not have themselves. Code that the caller can point the process at (toolkit plugins,
// input-method and theme modules, their search paths) would then run with that right. The
// loader already ignores LD_PRELOAD and friends in that case; the rest of the environment is cut
// down here, before the toolkit reads it, to the variables that only say where to draw and in
// which language.

#include <string>
#include <string_view>
#include <vector>

// Whether this process was started with more privilege than its user has (the loader's secure
// mode: file capabilities, set-user-id, set-group-id).
bool RunsWithRaisedPrivilege();

// Whether a variable of that name may stay in the environment of a privileged run.
bool IsSafeEnvironmentVariable(std::string_view name);

// Removes every variable that is not safe; returns the names removed, in environment order.
std::vector<std::string> KeepOnlySafeEnvironment();
