// The host's calls on folders: opening them without following a link,
// listing them, telling them apart, and what their file system promises of
// a flush.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform_types.hpp"

// Opens the folder `name` of the folder `parent`: to list it (`listing`),
// or only to work in it. A symbolic link (on Windows a link or junction) in
// its place is followed only when `follow_link`, else refused as ELOOP.
// errno, or 0.
int open_folder_at(const folder_handle& parent, const char* name, bool follow_link, bool listing,
                   folder_handle& folder);
// Opens the folder `path` of the folder `at` to make files in ("" is `at`
// itself): errno, or 0.
int open_folder(const folder_handle& at, const char* path, folder_handle& folder);
void close_folder(folder_handle& folder);
// Calls `each` with every name the folder holds but "." and "..", and
// whether it is a folder (never a link to one). errno, or 0.
using folder_entry = void (*)(void* context, std::string_view name, bool is_folder);
int list_entries(const folder_handle& folder, folder_entry each, void* context);
// Whether the folder holds `name` in other letter case only ("SCANINFO.DAT"
// for "scaninfo.dat"), as `found`; never where names ignore case.
bool name_in_other_case(const folder_handle& folder, const char* name, name_text& found);
// Makes the folder `name` in `parent`; one that is there already is no
// error. errno, or 0.
int make_folder_at(const folder_handle& parent, const char* name);
// Whether names can be looked up in `folder`, as outputs are made there:
// errno, or 0.
int may_work_in(const folder_handle& folder);
// Whether files can be made in the folder `path` of the folder `at` ("" for
// `at` itself), told without making one: its access for us, and a
// read-only mount. errno, or 0; 0 where it cannot be told so (Windows).
int may_create_in(const folder_handle& at, const char* path);
// The identity of the open folder `folder`. errno, or 0.
int folder_identity(const folder_handle& folder, file_identity& identity);
// The folder `path` names (links followed) and, with `ancestors`, every
// folder above it up to the root, in that order. errno, or 0.
int folder_lineage(const char* path, bool ancestors, std::vector<file_identity>& lineage);
// The other paths of the folders that the folder `path` is, or holds
// through a mount, where those are bind mounts of a folder of another
// mount (as the system's mount table tells): where the folder is reached
// from its own file system's root, so that its lineage shows the folders
// above it there; and where a FUSE view of a folder (bindfs, whose inode
// numbers are not the folder's) shows it, or the folder it shows. Added to
// `paths`; nothing where the system tells no mounts.
void bound_folders(const char* path, std::vector<std::string>& paths);
// The folder `path` names as the system knows it, however it is spelt:
// absolute, every link followed, no "." or "..". errno, or 0.
int real_folder_path(const char* path, std::string& real);

// Puts the folder's entries, renames included, on stable storage.
int sync_folder(const folder_handle& folder);
// Whether the folder's flush (sync_folder) also makes durable every write
// that completed before it, with the file metadata changed by then: a file
// system whose flush commits a log that holds all earlier changes, in order,
// after a flush of the disk's cache. False where that is not known.
bool flush_commits_earlier(const folder_handle& folder);
// Whether the folder gives the files made in it an ACL (a default ACL).
bool has_default_acl(const folder_handle& folder);
