// A disk with a volatile write cache, for crash tests at the block level: a
// FUSE file system of a few files of fixed sizes (a disk, a journal's disk),
// held in memory, over which the test attaches loop devices. It logs every
// write it is sent (which file, offset, bytes) and every flush (an fsync: a
// loop device turns a cache flush, and a write that must reach the medium,
// into one), with the time it came, in the order they came. A crash image is
// then what a disk that loses its cache could hold: every write before the
// file's last flush, and any subset of the writes after it.
//
//   logged_disk LOG MOUNTPOINT NAME:BYTES... [FUSE OPTIONS]
//
// The log is a series of records, little-endian:
//   u8 kind ('W' write, 'Z' zeroed range, 'F' flush), u8 file (its place
//   among the NAMEs), u16 0, u32 length, u64 offset, u64 time (ns,
//   CLOCK_MONOTONIC), then for 'W' the length bytes written.
// Runs in one thread, so that the log's order is the order the writes were
// done in; each request is done before the next is read.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <linux/falloc.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct disk_file {
    std::string name;
    std::size_t size = 0;
    unsigned char* bytes = nullptr;  // zero-filled pages, taken as written
};

struct disk_state {
    std::vector<disk_file> files;
    std::FILE* log = nullptr;
};

disk_state& state() { return *static_cast<disk_state*>(fuse_get_context()->private_data); }

#pragma pack(push, 1)
struct record {
    std::uint8_t kind;
    std::uint8_t file;
    std::uint16_t unused;
    std::uint32_t length;
    std::uint64_t offset;
    std::uint64_t time;
};
#pragma pack(pop)
static_assert(sizeof(record) == 24);

std::uint64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

void log_record(char kind, std::uint64_t file, std::size_t length, off_t offset, const void* data) {
    const record entry{
        static_cast<std::uint8_t>(kind),    static_cast<std::uint8_t>(file),    0,
        static_cast<std::uint32_t>(length), static_cast<std::uint64_t>(offset), now()};
    std::FILE* log = state().log;
    if (std::fwrite(&entry, sizeof entry, 1, log) != 1 ||
        (data != nullptr && std::fwrite(data, 1, length, log) != length)) {
        std::perror("logged_disk: log");
        std::abort();  // a log with a gap proves nothing
    }
    if (kind == 'F') {
        std::fflush(log);  // readable up to the last flush while the disk runs
    }
}

disk_file* file_of(const char* path) {
    for (disk_file& file : state().files) {
        if (path[0] == '/' && file.name == path + 1) {
            return &file;
        }
    }
    return nullptr;
}

std::uint64_t index_of(const disk_file* file) {
    return static_cast<std::uint64_t>(file - state().files.data());
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0700;
        status->st_nlink = 2;
        return 0;
    }
    const disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(file->size);
    status->st_blocks = static_cast<blkcnt_t>(file->size / 512);
    return 0;
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const disk_file& file : state().files) {
        fill(buffer, file.name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    }
    return 0;
}

int open_file(const char* path, fuse_file_info* info) {
    if (file_of(path) == nullptr) {
        return -ENOENT;
    }
    info->keep_cache = 1;  // every write goes through here: the cache stays right
    return 0;
}

// The part of [offset, offset + size) inside the file.
std::size_t clipped(const disk_file& file, std::size_t size, off_t offset) {
    const auto at = static_cast<std::size_t>(offset);
    return at >= file.size ? 0 : std::min(size, file.size - at);
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    const disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    const std::size_t length = clipped(*file, size, offset);
    std::memcpy(buffer, file->bytes + offset, length);
    return static_cast<int>(length);
}

int write_file(const char* path, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info*) {
    disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    const std::size_t length = clipped(*file, size, offset);
    if (length < size) {
        return -ENOSPC;
    }
    log_record('W', index_of(file), length, offset, buffer);
    std::memcpy(file->bytes + offset, buffer, length);
    return static_cast<int>(length);
}

int sync_file(const char* path, int, fuse_file_info*) {
    const disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    log_record('F', index_of(file), 0, 0, nullptr);
    return 0;
}

// A discard or a zeroed range (a loop device sends either as fallocate):
// logged as zeroes written, which a discarded range may read as.
int allocate(const char* path, int mode, off_t offset, off_t size, fuse_file_info*) {
    disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) {
        return mode == 0 ? 0 : -EOPNOTSUPP;  // the file is all there already
    }
    const std::size_t length = clipped(*file, static_cast<std::size_t>(size), offset);
    log_record('Z', index_of(file), length, offset, nullptr);
    std::memset(file->bytes + offset, 0, length);
    return 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info*) {
    const disk_file* file = file_of(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    return static_cast<std::size_t>(size) == file->size ? 0 : -EPERM;
}

void destroy(void* data) {
    auto* disk = static_cast<disk_state*>(data);
    if (std::fflush(disk->log) != 0) {
        std::perror("logged_disk: log");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: logged_disk LOG MOUNTPOINT NAME:BYTES... [FUSE OPTIONS]\n");
        return 2;
    }
    disk_state disk;
    disk.log = std::fopen(argv[1], "wbe");
    if (disk.log == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    static std::array<char, 1 << 20> log_buffer{};
    std::setvbuf(disk.log, log_buffer.data(), _IOFBF, log_buffer.size());
    int at = 3;
    for (; at < argc && argv[at][0] != '-'; ++at) {
        const char* colon = std::strchr(argv[at], ':');
        if (colon == nullptr) {
            std::fprintf(stderr, "logged_disk: %s: not NAME:BYTES\n", argv[at]);
            return 2;
        }
        disk_file file{std::string(argv[at], static_cast<std::size_t>(colon - argv[at])),
                       std::strtoull(colon + 1, nullptr, 10), nullptr};
        void* bytes = mmap(nullptr, file.size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (file.size == 0 || bytes == MAP_FAILED) {
            std::fprintf(stderr, "logged_disk: %s: cannot hold it\n", argv[at]);
            return 1;
        }
        file.bytes = static_cast<unsigned char*>(bytes);
        disk.files.push_back(file);
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.fsync = sync_file;
    operations.fallocate = allocate;
    operations.truncate = truncate_file;
    operations.destroy = destroy;
    // In the foreground, one thread: the test starts and ends it.
    std::vector<char*> arguments{argv[0], argv[2], const_cast<char*>("-f"),
                                 const_cast<char*>("-s")};
    for (; at < argc; ++at) {
        arguments.push_back(argv[at]);
    }
    arguments.push_back(nullptr);
    return fuse_main(static_cast<int>(arguments.size() - 1), arguments.data(), &operations, &disk);
}
