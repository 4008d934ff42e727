/*
 * Tests the physical memory allocator: page-rounded blocks, translation between physical and
 * virtual addresses, bounds checks, and sharing between processes. Each test allocates through
 * phys_mem_alloc and works from the physical address it returns, which is also the handle for
 * freeing and for lookups from another process.
 */
#include "platform/phys_mem.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_root.h"

TEST(PhysMem, AllocatedBlocksAreDistinctAndTranslate) {
    uint32_t a = 0, b = 0;
    auto *pa = static_cast<uint8_t *>(phys_mem_alloc(10000, &a));
    auto *pb = static_cast<uint8_t *>(phys_mem_alloc(5000, &b));
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_GE(a, PHYS_MEM_BASE);
    EXPECT_EQ(a % 4096, 0u);
    // 10000 bytes round up to three pages, 12288 bytes, so the second block starts at least that
    // far on.
    EXPECT_GE(b, a + 12288u) << "blocks are page-rounded and do not overlap";
    EXPECT_EQ(phys_mem_to_virt(a, 10000), pa);
    EXPECT_EQ(phys_mem_to_virt(a + 100, 50), pa + 100);
    EXPECT_EQ(phys_mem_to_phys(pb + 7), b + 7);
    EXPECT_EQ(phys_mem_free(a), 0);
    EXPECT_EQ(phys_mem_free(b), 0);
    EXPECT_EQ(phys_mem_free(b), -1) << "a block is freed once";
}

TEST(PhysMem, AddressesOutsideABlockAreRefused) {
    uint32_t a = 0;
    ASSERT_NE(phys_mem_alloc(4096 * 3, &a), nullptr);
    // The block is 12288 bytes long: offset 12287 with length 1 is its last byte and passes, while
    // length 12289 from the start fails.
    struct Case {
        uint32_t phys;
        size_t len;
        bool ok;
    } cases[] = {
        {a, 4096 * 3, true},
        {a + 4096 * 3 - 1, 1, true},
        {a, 4096 * 3 + 1, false},  // runs past the block (a wrong plane offset)
        {a + 4096 * 3, 1, false},  // just after
        {PHYS_MEM_BASE - 4096, 16, false},
        {0, 16, false},
        {0xfffff000u, 16, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(phys_mem_to_virt(c.phys, c.len) != nullptr, c.ok)
            << std::hex << c.phys << " + " << c.len;
    EXPECT_EQ(phys_mem_free(a), 0);
    EXPECT_EQ(phys_mem_to_virt(a, 1), nullptr) << "a freed block is refused";
}

TEST(PhysMem, BlocksAreSharedWithOtherProcessesAndReclaimedAfterThem) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves its block allocated on purpose; the parent finds it by the address sent
        // through the pipe.
        uint32_t phys = 0;
        auto *p = static_cast<char *>(phys_mem_alloc(4096, &phys));
        if (p != nullptr) strcpy(p, "written by the child");
        (void)!write(pipefd[1], &phys, sizeof(phys));
        // _exit skips the exit handlers and stdio buffers inherited from the test runner.
        _exit(p != nullptr ? 0 : 1);
    }
    uint32_t phys = 0;
    ASSERT_EQ(read(pipefd[0], &phys, sizeof(phys)), (ssize_t)sizeof(phys));
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    auto *p = static_cast<const char *>(phys_mem_to_virt(phys, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "written by the child");
    // The owner is gone: the next allocation takes the block back.
    uint32_t mine = 0;
    ASSERT_NE(phys_mem_alloc(4096, &mine), nullptr);
    // If the new block got the same address, the lookup succeeds because it is ours; otherwise the
    // old address must be refused.
    EXPECT_EQ(phys_mem_to_virt(phys, 1) == nullptr, mine != phys);
    EXPECT_EQ(phys_mem_free(mine), 0);
}
