// The command line's exit statuses, as grep, diff and cmp use them.
#pragma once

inline constexpr int exit_converted = 0;  // every folder converted
inline constexpr int exit_failed = 1;     // a folder, the log or standard output failed
inline constexpr int exit_usage = 2;      // the command line itself was wrong
