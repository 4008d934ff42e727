// The shared physical-memory arena (see phys_mem.h).
//
// File layout: one header page of 32-bit fields (magic, size, block table),
// then the blocks. The table is shared by all processes using the arena and
// is changed under flock(); each block records its owner's process id so a
// block left by a dead process is reclaimed by the next allocation.
#include "platform/phys_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/board_path.h"

namespace {

// Hands out page-rounded blocks of a file-backed shared mapping and converts between their
// physical addresses and this process's pointers. An address is PHYS_MEM_BASE plus the offset in
// the arena, so it means the same in every process, while the mapping may lie elsewhere in each.
// The exported calls take g_lock, map the arena on first use where they need it, and then take the
// file lock before they touch the block table.
constexpr uint32_t kMagic = 0x504d4541;  // "AEMP"
constexpr uint32_t kArenaSize = 256u << 20;
// Blocks start after these 64 KiB; the table needs 16 + 1024 * 16 = 16400 bytes of them.
constexpr uint32_t kHeaderSize = 64u << 10;
constexpr uint32_t kPage = 4096;
constexpr int kMaxBlocks = 1024;

struct Block {
    uint32_t offset;
    uint32_t length;
    uint32_t pid;
    uint32_t unused;
};

struct Header {
    uint32_t magic;
    uint32_t size;
    uint32_t count;
    uint32_t unused;
    Block blocks[kMaxBlocks];  // sorted by offset
};
static_assert(sizeof(Header) <= kHeaderSize, "arena header too large");

// Needed beside flock(), which belongs to the open file: threads sharing g_fd would not shut each
// other out.
std::mutex g_lock;
int g_fd = -1;
uint8_t *g_map = nullptr;

Header *header() {
    return reinterpret_cast<Header *>(g_map);
}

// Opens and maps the arena once per process; call with g_lock held.
bool arena_open() {
    if (g_map != nullptr) return true;
    std::string path = common::board_path("/tmp/phys_arena");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        printf("%s:open %s error: %s\n", "phys_mem", path.c_str(), strerror(errno));
        return false;
    }
    // Held over the size check and the header set-up, so that two processes starting together
    // cannot both initialise the table.
    flock(fd, LOCK_EX);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)kArenaSize) {
        if (ftruncate(fd, kArenaSize) != 0) {
            printf("%s:ftruncate error: %s\n", "phys_mem", strerror(errno));
            flock(fd, LOCK_UN);
            close(fd);
            return false;
        }
    }
    void *map = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        printf("%s:mmap error: %s\n", "phys_mem", strerror(errno));
        flock(fd, LOCK_UN);
        close(fd);
        return false;
    }
    Header *h = static_cast<Header *>(map);
    // A new file reads as zeros and is set up here; a matching header is kept, with the blocks
    // other processes hold.
    if (h->magic != kMagic || h->size != kArenaSize) {
        memset(h, 0, sizeof(*h));
        h->size = kArenaSize;
        h->magic = kMagic;
    }
    flock(fd, LOCK_UN);
    // The descriptor stays open for the later locks. The globals are set on success alone, so a
    // failed open is tried again by the next call.
    g_fd = fd;
    g_map = static_cast<uint8_t *>(map);
    return true;
}

// Needs a successful arena_open() first, since it locks g_fd.
struct FileLock {
    explicit FileLock(int how) { flock(g_fd, how); }
    ~FileLock() { flock(g_fd, LOCK_UN); }
};

bool owner_alive(uint32_t pid) {
    if (pid == (uint32_t)getpid()) return true;
    // Signal 0 just tests for the process; a refusal for lack of permission still means it is
    // alive.
    return !(kill((pid_t)pid, 0) != 0 && errno == ESRCH);
}

void remove_block(Header *h, uint32_t i) {
    memmove(&h->blocks[i], &h->blocks[i + 1], (h->count - i - 1) * sizeof(Block));
    h->count--;
}

void reclaim_dead(Header *h) {
    // The index stays put after a removal, because the next entry has moved into its place.
    for (uint32_t i = 0; i < h->count;) {
        if (!owner_alive(h->blocks[i].pid)) {
            remove_block(h, i);
        } else {
            i++;
        }
    }
}

// Index of the block containing [off, off + len), or -1.
int find_block(const Header *h, uint32_t off, uint64_t len) {
    for (uint32_t i = 0; i < h->count; i++) {
        const Block &b = h->blocks[i];
        // The range must end in the block it starts in. The sums are 64-bit because a 32-bit end
        // could wrap round to a small value.
        if (off >= b.offset && (uint64_t)off + len <= (uint64_t)b.offset + b.length) return (int)i;
    }
    return -1;
}

}  // namespace

extern "C" {

// First fit: takes the lowest gap that is large enough. The memory is not cleared, so a reused
// block still holds old bytes.
void *phys_mem_alloc(size_t size, uint32_t *phys) {
    if (size == 0 || size > kArenaSize || phys == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!arena_open()) return nullptr;
    // 5000 bytes become (5000 + 4095) / 4096 = 2 pages, 8192 bytes.
    uint32_t len = (uint32_t)((size + kPage - 1) / kPage * kPage);
    FileLock fl(LOCK_EX);
    Header *h = header();
    reclaim_dead(h);
    if (h->count >= (uint32_t)kMaxBlocks) return nullptr;
    uint32_t at = kHeaderSize;
    uint32_t slot = 0;
    for (; slot < h->count; slot++) {
        // With blocks at 65536 (8192 long) and 81920, a request for 8192 passes the first, moves
        // to 73728 and fits exactly before the second.
        if ((uint64_t)at + len <= h->blocks[slot].offset) break;
        at = h->blocks[slot].offset + h->blocks[slot].length;
    }
    if ((uint64_t)at + len > kArenaSize) {
        printf("%s:arena full (%u bytes asked)\n", "phys_mem_alloc", len);
        return nullptr;
    }
    memmove(&h->blocks[slot + 1], &h->blocks[slot], (h->count - slot) * sizeof(Block));
    h->blocks[slot] = Block{at, len, (uint32_t)getpid(), 0};
    h->count++;
    *phys = PHYS_MEM_BASE + at;
    return g_map + at;
}

// Takes the address of a block's start; one inside a block gives -1.
int phys_mem_free(uint32_t phys) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!arena_open() || phys < PHYS_MEM_BASE) return -1;
    uint32_t off = phys - PHYS_MEM_BASE;
    FileLock fl(LOCK_EX);
    Header *h = header();
    for (uint32_t i = 0; i < h->count; i++) {
        if (h->blocks[i].offset == off) {
            remove_block(h, i);
            return 0;
        }
    }
    return -1;
}

void *phys_mem_to_virt(uint32_t phys, size_t len) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!arena_open() || phys < PHYS_MEM_BASE) return nullptr;
    uint32_t off = phys - PHYS_MEM_BASE;
    FileLock fl(LOCK_SH);
    // A zero length is checked as one byte, so the address must still lie in a block. The lock
    // ends on return, so the caller must keep the block allocated while it uses the pointer.
    if (find_block(header(), off, len == 0 ? 1 : len) < 0) return nullptr;
    return g_map + off;
}

// Checks the arena bounds, not the block table; 0 means the pointer is outside.
uint32_t phys_mem_to_phys(const void *virt) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_map == nullptr) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(virt);
    if (p < g_map + kHeaderSize || p >= g_map + kArenaSize) return 0;
    return PHYS_MEM_BASE + (uint32_t)(p - g_map);
}

// The descriptor is the one the locks use, so the caller must not close it.
int phys_mem_fd(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return arena_open() ? g_fd : -1;
}

int64_t phys_mem_offset(uint32_t phys, size_t len) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!arena_open() || phys < PHYS_MEM_BASE) return -1;
    uint32_t off = phys - PHYS_MEM_BASE;
    FileLock fl(LOCK_SH);
    if (find_block(header(), off, len == 0 ? 1 : len) < 0) return -1;
    return off;
}

}  // extern "C"
