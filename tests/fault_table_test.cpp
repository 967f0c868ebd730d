// The file layer's rules for outputs, with a fault put into one of the
// platform's calls: a full disk at the K-th write, a failed flush, a refused
// rename. Each name then holds its earlier content or a complete output,
// nothing of a temporary file is left, and the failure names the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "file_io_platform.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Which call fails, at which of its calls (from 1), with what; 0: none.
struct fault {
    int write_at = 0;
    int durable_at = 0;
    int rename_at = 0;
    int error = 0;
    int writes = 0, durables = 0, renames = 0;
};
fault armed;

long faulty_write(io_handle file, const unsigned char* bytes, std::size_t size) {
    if (++armed.writes == armed.write_at) {
        errno = armed.error;
        return -1;
    }
    return native_calls.write_some(file, bytes, size);
}
int faulty_durable(io_handle file, bool data_only) {
    if (++armed.durables == armed.durable_at) {
        return armed.error;
    }
    return native_calls.make_durable(file, data_only);
}
int faulty_rename(folder_handle folder, const char* path, const char* from, const char* to) {
    if (++armed.renames == armed.rename_at) {
        return armed.error;
    }
    return native_calls.rename_at(folder, path, from, to);
}

platform_calls faulty_calls() {
    platform_calls calls = native_calls;
    calls.write_some = faulty_write;
    calls.make_durable = faulty_durable;
    calls.rename_at = faulty_rename;
    return calls;
}

void heard(int tag, void* context) { static_cast<std::vector<int>*>(context)->push_back(tag); }

struct fault_case {
    const char* name;
    fault injected;
    std::vector<int> written;  // outputs whose write and finish went through
    int failed_tag;            // the output the commit failure names, or -1
    bool renaming;
    std::size_t given_up_from;
    std::vector<int> committed;
};

TEST(FaultTable, EveryNameWholeOrAsBefore) {
    const fault_case cases[] = {
        {"ENOSPC at the second write",
         {.write_at = 2, .error = ENOSPC},
         {0, 2},
         -1,
         false,
         0,
         {0, 2}},
        {"EIO at the first flush", {.durable_at = 1, .error = EIO}, {0, 1, 2}, 0, false, 0, {}},
        {"EIO at the third flush", {.durable_at = 3, .error = EIO}, {0, 1, 2}, 0, false, 0, {}},
        {"a refused rename", {.rename_at = 2, .error = EACCES}, {0, 1, 2}, 1, true, 1, {0}},
        {"no fault", {}, {0, 1, 2}, -1, false, 0, {0, 1, 2}},
    };
    const platform_calls calls = faulty_calls();
    use_platform_calls(calls);
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // 1.out held something before; 0.out and 2.out are new.
        write_file(dir / "1.out", "earlier");
        armed = c.injected;
        for (int n = 0; n < 3; ++n) {
            const std::string path = (dir / (std::to_string(n) + ".out")).string();
            output_target target;
            path_text input;
            ASSERT_EQ(find_output(path.c_str(), target, input), 0);
            output_file out;
            bool at_folder = false;
            ASSERT_EQ(open_output(target, false, n, out, at_folder), 0);
            const std::string content = "output " + std::to_string(n);
            const int error = write_output(
                out, {reinterpret_cast<const unsigned char*>(content.data()), content.size()});
            const bool expected =
                std::find(c.written.begin(), c.written.end(), n) != c.written.end();
            EXPECT_EQ(error == 0, expected) << n;
            if (error != 0) {
                EXPECT_EQ(error, c.injected.error);
                abandon_output(out);
                continue;
            }
            ASSERT_EQ(finish_output(out, 0), 0);
        }
        std::vector<int> committed;
        const commit_failure failure = commit_outputs(heard, &committed);
        release_output_folder();
        EXPECT_EQ(committed, c.committed);
        if (c.failed_tag < 0) {
            EXPECT_EQ(failure.error, 0);
        } else {
            EXPECT_EQ(failure.error, c.injected.error);
            EXPECT_EQ(failure.tag, c.failed_tag);
            EXPECT_EQ(failure.renaming, c.renaming);
            EXPECT_EQ(failure.given_up_from, c.given_up_from);
        }
        // Committed outputs complete under their names; every other name as before.
        std::map<std::string, bytes> expected{{"1.out", "earlier"}};
        for (const int n : committed) {
            expected[std::to_string(n) + ".out"] = "output " + std::to_string(n);
        }
        expect_folder(dir.path(), expected);
        EXPECT_EQ(outputs_waiting(), 0u);
    }
    use_platform_calls(native_calls);
}

}  // namespace
