// The folders a run is given, on the command line or in a list, and where
// their outputs go; checked before anything is converted, so that a run
// that would mix the outputs of two scan folders converts nothing.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

struct reporter;

struct operand {
    const char* path = "";  // as given
    // Below the output folder: "" directly; with several folders, the
    // folder's name as given, from its first name that is no root on.
    std::string placement;
    // Converted by another operand: the same folder, or inside one searched.
    bool covered = false;
};

// The operands of a run, each with its placement, and the output folder
// opened as `output`. 0, or the exit status of the refusal (said).
int plan_operands(reporter& reports, const options& given, const std::vector<const char*>& paths,
                  std::vector<operand>& operands, folder_handle& output);
