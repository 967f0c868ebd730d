/*
 * Records identities in the order added and finds one by linear search; a null table or an
 * all-zero identity matches nothing, so files the system cannot identify never compare equal.
 */
#include "run_files.hpp"

void add_run_file(run_files& own, const file_identity& identity, run_files::kind is) {
    if (identity != file_identity{} && own.count < own.files.size()) {
        own.files[own.count++] = {identity, is};
    }
}

const run_files::file* run_file_of(const run_files* own, const file_identity& identity) {
    if (own == nullptr || identity == file_identity{}) {
        return nullptr;
    }
    for (std::size_t i = 0; i < own->count; ++i) {
        if (own->files[i].identity == identity) {
            return &own->files[i];
        }
    }
    return nullptr;
}
