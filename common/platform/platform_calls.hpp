// The primitive calls the files layer makes for outputs, in one table: each
// platform fills `native_calls` with its own; a test puts a fault into any
// of them (a full disk at the K-th write, a failed flush, a refused rename,
// a failed folder flush) with no real file system behind it.
#pragma once

#include "platform_files.hpp"
#include "platform_folders.hpp"

struct platform_calls {
    int (*open_folder)(const folder_handle& at, const char* path, folder_handle& folder);
    io_handle (*create_new_at)(const folder_handle& folder, const char* name, bool text,
                               unsigned permissions);
    long (*read_some)(io_handle file, unsigned char* into, std::size_t size);
    long (*write_some)(io_handle file, const unsigned char* bytes, std::size_t size);
    int (*finish_temporary)(io_handle file);
    int (*make_durable)(io_handle file, bool data_only);
    int (*rename_at)(const folder_handle& folder, const char* from, const char* to);
    int (*remove_at)(const folder_handle& folder, const char* name);
    int (*sync_folder)(const folder_handle& folder);
    int (*look_at)(const folder_handle& at, const char* path, name_status& status);
    int (*read_link)(const folder_handle& at, const char* path, path_text& target);
};
extern const platform_calls native_calls;
