#include "operands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.hpp"
#include "reporting.hpp"

namespace {

// A folder operand the run can work in: "" names none (an unset variable
// in a script must not mean the current folder).
bool usable_folder(reporter& reports, const char* folder) {
    if (folder[0] == '\0') {
        program_error(reports, "cannot access ''", ENOENT);
        return false;
    }
    return true;
}

// The names of `path` below its root, as cp --parents places them: a
// drive and leading separators dropped, "." and empty names left out, each
// name after a separator of the platform's own; false for a name "..",
// which would lead out of the output folder.
bool placement_of(const char* path, std::string& placement) {
    placement.clear();
    const char* at = path;
#ifdef _WIN32
    if (std::isalpha(static_cast<unsigned char>(at[0])) != 0 && at[1] == ':') {
        at += 2;
    }
#endif
    while (*at != '\0') {
        const char* end = at;
        while (*end != '\0' && !is_separator(*end)) {
            ++end;
        }
        const std::string_view name(at, static_cast<std::size_t>(end - at));
        if (name == "..") {
            return false;
        }
        if (!name.empty() && name != ".") {
            if (!placement.empty()) {
                placement += path_separator;
            }
            placement += name;
        }
        at = *end == '\0' ? end : end + 1;
    }
    return true;
}

// The placement's folder below the output folder, as the user knows it.
std::string shown_output(const char* output_folder, const std::string& placement) {
    path_text path;
    return !placement.empty() && join_path(path, output_folder, placement.c_str()) ? path.data()
                                                                                   : output_folder;
}

// The deepest folder of `path` that exists, its lineage: where outputs
// bound for `path` would land. Whether that is `path` itself.
bool lineage_of_deepest(std::string path, std::vector<file_identity>& lineage) {
    for (bool whole = true;; whole = false) {
        if (folder_lineage(path.c_str(), true, lineage) == 0) {
            return whole;
        }
        std::size_t end = path.size();
        while (end > 0 && !is_separator(path[end - 1])) {
            --end;
        }
        while (end > 1 && is_separator(path[end - 1])) {
            --end;
        }
        if (end == 0 || end == path.size()) {
            lineage.clear();
            return false;
        }
        path.resize(end);
    }
}

struct identified {
    file_identity identity;
    std::size_t index;  // of its operand
    bool operator<(const identified& other) const {
        return identity != other.identity ? identity < other.identity : index < other.index;
    }
};

// Marks as covered the operands that name a folder named before them, and,
// searching, those inside a folder another operand searches.
void cover_overlaps(const options& given, std::vector<operand>& operands,
                    std::vector<identified>& folders) {
    std::vector<file_identity> lineage;
    const bool ancestors = given.recursive && operands.size() > 1;
    std::vector<std::vector<file_identity>> above;  // kept only while searching several
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (folder_lineage(operands[i].path, ancestors, lineage) == 0) {
            folders.push_back({lineage.front(), i});
            if (ancestors) {
                above.emplace_back(lineage.begin() + 1, lineage.end());
                continue;
            }
        }
        above.emplace_back();
    }
    std::sort(folders.begin(), folders.end());
    const auto named = [&](const file_identity& identity) {
        const auto at = std::lower_bound(folders.begin(), folders.end(), identified{identity, 0});
        return at != folders.end() && at->identity == identity ? &*at : nullptr;
    };
    for (std::size_t f = 0; f < folders.size(); ++f) {
        // The same folder named again: the first one converts it.
        if (f > 0 && folders[f].identity == folders[f - 1].identity) {
            operands[folders[f].index].covered = true;
        }
        for (const file_identity& identity : above[folders[f].index]) {
            if (named(identity) != nullptr) {
                operands[folders[f].index].covered = true;
                break;
            }
        }
    }
}

// Refuses outputs that would land in or below another scan folder of the
// run, or where the outputs of another operand go too.
bool outputs_apart(reporter& reports, const options& given, const std::vector<operand>& operands,
                   const std::vector<identified>& folders) {
    std::vector<file_identity> lineage;
    std::vector<std::pair<std::string, std::size_t>> places;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (operands[i].covered) {
            continue;
        }
        const std::string root = shown_output(given.output_folder, operands[i].placement);
        const bool whole = lineage_of_deepest(root, lineage);
        // A bind mount of a scan folder, at the output folder or below it, is
        // that folder as a link to it would be: seen from where its own file
        // system shows it.
        std::vector<std::string> bound;
        bound_folders(root.c_str(), bound);
        std::vector<file_identity> lineage_bound;
        for (const std::string& path : bound) {
            if (folder_lineage(path.c_str(), true, lineage_bound) == 0) {
                lineage.insert(lineage.end(), lineage_bound.begin(), lineage_bound.end());
            }
        }
        for (std::size_t k = 0; k < lineage.size(); ++k) {
            const auto at =
                std::lower_bound(folders.begin(), folders.end(), identified{lineage[k], 0});
            for (auto f = at; f != folders.end() && f->identity == lineage[k]; ++f) {
                // Its own folder is where its outputs would go anyway.
                if (operands[f->index].covered || (f->index == i && whole && k == 0)) {
                    continue;
                }
                error_start(reports, root.c_str());
                print(stderr, "%s", "output folder at or below the scan folder ");
                write_path(stderr, operands[f->index].path);
                print(stderr, "%s\n", ": their outputs would mix");
                return false;
            }
        }
        places.emplace_back(operands[i].placement, i);
    }
    std::sort(places.begin(), places.end());
    for (std::size_t p = 1; p < places.size(); ++p) {
        if (places[p].first == places[p - 1].first) {
            const std::string root = shown_output(given.output_folder, places[p].first);
            error_start(reports, root.c_str());
            print(stderr, "%s", "the outputs of both ");
            write_path(stderr, operands[places[p - 1].second].path);
            print(stderr, "%s", " and ");
            write_path(stderr, operands[places[p].second].path);
            print(stderr, "%s\n", " would go here");
            return false;
        }
    }
    return true;
}

}  // namespace

int plan_operands(reporter& reports, const options& given, const std::vector<const char*>& paths,
                  std::vector<operand>& operands, folder_handle& output) {
    const bool placed =
        given.output_folder != nullptr && (paths.size() > 1 || given.files_from != nullptr);
    operands.clear();
    for (const char* path : paths) {
        operand item;
        item.path = path;
        if (placed && !placement_of(path, item.placement)) {
            return usage_error(
                reports, "'%.*s' cannot be placed below the output folder: it names '..'", path);
        }
        operands.push_back(std::move(item));
    }
    // Every operand is checked before anything is converted.
    bool usable = true;
    for (const operand& item : operands) {
        usable = usable_folder(reports, item.path) && usable;
    }
    if (given.output_folder != nullptr) {
        if (!usable_folder(reports, given.output_folder)) {
            usable = false;
        } else if (const int error =
                       open_folder_at(no_folder, given.output_folder, true, false, output);
                   error != 0) {
            if (error == ENOENT) {
                say_output_folder_missing(reports, given.output_folder);
            } else {
                error_line(reports, given.output_folder, "", error);
            }
            usable = false;
        }
    }
    if (!usable) {
        return exit_failed;
    }
    if (operands.size() < 2 && given.output_folder == nullptr) {
        return 0;
    }
    std::vector<identified> folders;
    cover_overlaps(given, operands, folders);
    if (given.output_folder != nullptr && !outputs_apart(reports, given, operands, folders)) {
        return exit_failed;
    }
    return 0;
}
