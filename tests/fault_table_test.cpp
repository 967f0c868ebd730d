// The file layer's rules for outputs, with a fault put into one of the
// platform's calls: a full disk at the K-th write, a failed flush, a refused
// rename. Each name then holds its earlier content or a complete output,
// nothing of a temporary file is left, and the failure names the output.
// And the rule for an output name's links, over a folder of links that
// lives in memory, against the same links on the real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "output_batch.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Which call fails, at which of its calls (from 1), with what; 0: none.
struct fault {
    int write_at = 0;
    int durable_at = 0;
    int rename_at = 0;
    int sync_at = 0;
    int error = 0;
    int writes = 0, durables = 0, renames = 0, syncs = 0;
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
int faulty_rename(const folder_handle& folder, const char* from, const char* to) {
    if (++armed.renames == armed.rename_at) {
        return armed.error;
    }
    return native_calls.rename_at(folder, from, to);
}

int faulty_sync(const folder_handle& folder) {
    if (++armed.syncs == armed.sync_at) {
        return armed.error;
    }
    return native_calls.sync_folder(folder);
}

platform_calls faulty_calls() {
    platform_calls calls = native_calls;
    calls.sync_folder = faulty_sync;
    calls.write_some = faulty_write;
    calls.make_durable = faulty_durable;
    calls.rename_at = faulty_rename;
    return calls;
}

// What a commit told of each output, in order.
struct heard_report {
    int n;
    output_fate fate;
    int error;
    bool renaming;
    bool failed;
};
void heard(void* context, const output_report& report) {
    static_cast<std::vector<heard_report>*>(context)->push_back(
        {report.facts.n, report.fate, report.error, report.renaming, report.failed});
}
void commit_done(void*) {}

struct fault_case {
    const char* name;
    fault injected;
    std::vector<int> written;  // outputs whose write and finish went through
    int failed_tag;            // the output the commit failure names, or -1
    bool renaming;
    std::size_t given_up_from;
    std::vector<int> committed;
    // What the outputs not committed are: given up, or (a folder's flush
    // that failed after the renames) under their names but not durable.
    output_fate lost_as = output_fate::not_written;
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
        {"EIO at the folder's flush, after the renames",
         {.sync_at = 1, .error = EIO},
         {0, 1, 2},
         0,
         false,
         0,
         {},
         output_fate::not_durable},
    };
    const platform_calls calls = faulty_calls();
    use_platform_calls(calls);
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // 1.out held something before; 0.out and 2.out are new.
        write_file(dir / "1.out", "earlier");
        armed = c.injected;
        std::vector<heard_report> reports;
        const commit_listener listener{&reports, heard, commit_done};
        {
            batch_owner batch = make_output_batch(false);
            for (int n = 0; n < 3; ++n) {
                const std::string path = (dir / (std::to_string(n) + ".out")).string();
                output_target target;
                path_text input;
                ASSERT_EQ(find_output(path.c_str(), target, input), 0);
                const std::string content = "output " + std::to_string(n);
                const put_result put = put_output(
                    *batch, target,
                    {reinterpret_cast<const unsigned char*>(content.data()), content.size()}, {},
                    {.n = n}, listener);
                EXPECT_TRUE(put.made) << n;
                const bool expected =
                    std::find(c.written.begin(), c.written.end(), n) != c.written.end();
                EXPECT_EQ(put.error == 0, expected) << n;
                if (put.error != 0) {
                    EXPECT_EQ(put.error, c.injected.error);
                }
            }
            commit_outputs(*batch, listener);
            EXPECT_EQ(outputs_waiting(*batch), 0u);
        }
        // Each output written is told once, in order: durable, or given up
        // from the one that failed on.
        std::vector<int> committed;
        ASSERT_EQ(reports.size(), c.written.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const heard_report& r = reports[i];
            EXPECT_EQ(r.n, c.written[i]);
            if (r.fate == output_fate::durable) {
                committed.push_back(r.n);
                continue;
            }
            EXPECT_EQ(r.fate, c.lost_as);
            EXPECT_EQ(r.error, c.injected.error);
            EXPECT_EQ(r.renaming, c.renaming);
            EXPECT_EQ(r.failed, r.n == c.failed_tag) << r.n;
            EXPECT_GE(i, c.given_up_from);
        }
        EXPECT_EQ(committed, c.committed);
        // Committed outputs complete under their names; every other name as before.
        std::map<std::string, bytes> expected{{"1.out", "earlier"}};
        for (const heard_report& r : reports) {
            if (r.fate != output_fate::not_written) {
                expected[std::to_string(r.n) + ".out"] = "output " + std::to_string(r.n);
            }
        }
        expect_folder(dir.path(), expected);
    }
    use_platform_calls(native_calls);
}

// A folder of links in memory: what each path is, and where a link leads.
using kind = name_status::kind;
struct fake_name {
    kind is;
    std::string leads_to;  // of a link
};
std::map<std::string, fake_name> fake_folder;

// `path` without "." and "..": no folder of the fake one is a link.
std::string plain_path(const char* path) {
    std::vector<std::string> names;
    std::string name;
    for (const char* c = path;; ++c) {
        if (*c != '/' && *c != '\0') {
            name += *c;
            continue;
        }
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        name.clear();
        if (*c == '\0') {
            break;
        }
    }
    std::string plain = path[0] == '/' ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        plain += (i > 0 ? "/" : "") + names[i];
    }
    return plain;
}

int fake_look_at(const folder_handle&, const char* path, name_status& status) {
    status = {};
    const auto found = fake_folder.find(plain_path(path));
    if (found != fake_folder.end()) {
        status.is = found->second.is;
    }
    return 0;
}

int fake_read_link(const folder_handle&, const char* path, path_text& target) {
    const auto found = fake_folder.find(plain_path(path));
    if (found == fake_folder.end() || found->second.is != kind::link) {
        return EINVAL;
    }
    std::snprintf(target.data(), target.size(), "%s", found->second.leads_to.c_str());
    return 0;
}

struct link_rule_case {
    const char* name;
    std::map<std::string, fake_name> names;  // beside the output 0.tif, and it
    int error;
    const char* input = "";  // the input a link leads to, as it is reached
    output_target::kind is = output_target::kind::none;
    const char* replaced = "";  // the file replaced
};

// A chain of `links` links from 0.tif to the file "end".
std::map<std::string, fake_name> chain_of(int links) {
    std::map<std::string, fake_name> names{{"end", {kind::regular}}};
    for (int i = 0; i < links; ++i) {
        names[i == 0 ? "0.tif" : "l" + std::to_string(i)] = {
            kind::link, i + 1 == links ? "end" : "l" + std::to_string(i + 1)};
    }
    return names;
}

// What the output name 0.tif leads to, in the folder `dir` ("" for the fake
// one), with the paths told as they lead from there.
struct link_rule_answer {
    int error;
    std::string input;
    output_target::kind is;
    std::string replaced;
};
link_rule_answer find_output_of(const std::string& dir) {
    output_target target;
    path_text input{};
    const std::string path = dir.empty() ? "0.tif" : dir + "/0.tif";
    const int error = find_output(path.c_str(), target, input);
    const auto relative = [&dir](std::string shown) {
        return !dir.empty() && shown.starts_with(dir + "/") ? shown.substr(dir.size() + 1) : shown;
    };
    return {error, relative(input.data()), target.is,
            error == 0 ? relative(joined_path(target.folder.data(), target.name.data())) : ""};
}

// An output name that is a symbolic link is followed link by link; a link
// on the way named as inputs are, in any letter case, is refused (EEXIST,
// or ENOENT where no file has that name yet), and so are loops, chains
// longer than Linux follows, FIFOs and links to nothing. The same answers
// from a folder of links in memory, as the rule sees every platform's, and
// from the same links on this system.
TEST(LinkRule, FollowsOutputLinksHopByHop) {
    using enum output_target::kind;
    const link_rule_case cases[] = {
        {"an input at the first link",
         {{"0.tif", {kind::link, "3.bin"}},
          {"3.bin", {kind::link, "data.raw"}},
          {"data.raw", {kind::regular}}},
         EEXIST,
         "3.bin"},
        {"an input at the second link",
         {{"0.tif", {kind::link, "via"}},
          {"via", {kind::link, "3.bin"}},
          {"3.bin", {kind::regular}}},
         EEXIST,
         "3.bin"},
        {"an input at the third link, in another folder",
         {{"0.tif", {kind::link, "l1"}},
          {"l1", {kind::link, "sub/l2"}},
          {"sub", {kind::folder}},
          {"sub/l2", {kind::link, "../c/scaninfo.dat"}},
          {"c", {kind::folder}},
          {"c/scaninfo.dat", {kind::regular}}},
         EEXIST,
         "sub/../c/scaninfo.dat"},
        {"an input in upper case",
         {{"0.tif", {kind::link, "2.BIN"}}, {"2.BIN", {kind::regular}}},
         EEXIST,
         "2.BIN"},
        {"an input in upper case that is not there yet",
         {{"0.tif", {kind::link, "via"}}, {"via", {kind::link, "SCANINFO.DAT"}}},
         ENOENT,
         "SCANINFO.DAT"},
        {"a missing scan file", {{"0.tif", {kind::link, "5.bin"}}}, ENOENT, "5.bin"},
        {"a scan file name that is a link to nothing",
         {{"0.tif", {kind::link, "4.bin"}}, {"4.bin", {kind::link, "nowhere"}}},
         ENOENT,
         "4.bin"},
        {"a loop",
         {{"0.tif", {kind::link, "a"}}, {"a", {kind::link, "b"}}, {"b", {kind::link, "a"}}},
         ELOOP},
        {"forty links", chain_of(40), 0, "", regular, "end"},
        {"forty-one links", chain_of(41), ELOOP},
        {"a link to a FIFO",
         {{"0.tif", {kind::link, "pipe"}}, {"pipe", {kind::other}}},
         not_regular_file},
        {"a link to a device",
         {{"0.tif", {kind::link, "/dev/null"}}, {"/dev/null", {kind::device}}},
         0,
         "",
         device,
         "/dev/null"},
        {"a link to nothing", {{"0.tif", {kind::link, "missing"}}}, link_to_nothing},
        {"a link to a folder", {{"0.tif", {kind::link, "sub"}}, {"sub", {kind::folder}}}, EISDIR},
        {"a link to a file, replaced in its folder",
         {{"0.tif", {kind::link, "sub/l"}},
          {"sub", {kind::folder}},
          {"sub/l", {kind::link, "../out/result"}},
          {"out", {kind::folder}},
          {"out/result", {kind::regular}}},
         0,
         "",
         regular,
         "sub/../out/result"},
        {"a regular file", {{"0.tif", {kind::regular}}}, 0, "", regular, "0.tif"},
        {"no file yet", {}, 0, "", none, "0.tif"},
    };
    platform_calls fake = native_calls;
    fake.look_at = fake_look_at;
    fake.read_link = fake_read_link;
    for (const link_rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_folder = c.names;
        use_platform_calls(fake);
        const link_rule_answer in_memory = find_output_of("");
        use_platform_calls(native_calls);
        EXPECT_EQ(in_memory.error, c.error);
        EXPECT_EQ(in_memory.input, c.input);
        EXPECT_EQ(in_memory.is, c.is);
        EXPECT_EQ(in_memory.replaced, c.replaced);

        temp_dir dir;
        for (const auto& [name, made] : c.names) {
            const fs::path path = dir / name;
            switch (made.is) {
                case kind::link:
                    fs::create_symlink(made.leads_to, path);
                    break;
                case kind::regular:
                    write_file(path, "earlier");
                    break;
                case kind::folder:
                    fs::create_directory(path);
                    break;
                case kind::other:
                    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                    break;
                default:
                    break;  // the system's own (/dev/null)
            }
        }
        const link_rule_answer on_disk = find_output_of(dir.path().string());
        EXPECT_EQ(on_disk.error, in_memory.error);
        EXPECT_EQ(on_disk.input, in_memory.input);
        EXPECT_EQ(on_disk.is, in_memory.is);
        EXPECT_EQ(on_disk.replaced, in_memory.replaced);
        // As far as the system itself follows the links.
        struct stat status {};
        const int followed = stat((dir / "0.tif").c_str(), &status) == 0 ? 0 : errno;
        if (c.error == ELOOP) {
            EXPECT_EQ(followed, ELOOP);
        } else if (c.error == 0 && c.is != none) {
            EXPECT_EQ(followed, 0);
        }
    }
}

}  // namespace
