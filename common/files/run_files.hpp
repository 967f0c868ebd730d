// The files of a run beside its folders: the log it appends to, its report
// and the list of folders it read. They are the run's own, never an input or an output
// of a folder it converts, by whatever name leads to them (a link, a hard
// link, a folder mounted twice): each input opened and each output found
// is told from them by its identity, which the same look gives at no cost.
#pragma once

#include <array>
#include <cstddef>

#include "platform_types.hpp"

struct run_files {
    enum class kind { log, list, report };
    struct file {
        file_identity identity{};
        kind is = kind::log;
    };
    std::array<file, 3> files{};
    std::size_t count = 0;
};

// Adds a file of the run; an identity the system did not tell (all 0) is none.
void add_run_file(run_files& own, const file_identity& identity, run_files::kind is);
// Which of the run's files `identity` is, or null.
const run_files::file* run_file_of(const run_files* own, const file_identity& identity);
