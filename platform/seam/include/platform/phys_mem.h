// Physical memory of the media engines.
//
// On the board the capture driver and the encoders share physically
// contiguous memory and pass 32-bit physical addresses between them. On the
// host this is one memory-mapped file under the board root
// ("/tmp/phys_arena"); its byte offset plus PHYS_MEM_BASE is the "physical
// address". Every process that opens the arena sees the same bytes, so an
// address may cross into another process. An address outside an allocated
// block is refused, which catches wrong plane offsets.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Lowest physical address handed out by the arena.
#define PHYS_MEM_BASE 0x40000000u

// Allocates `size` bytes (rounded up to whole pages). Returns the CPU
// address and stores the physical address in *phys; null when the arena is
// full or cannot be opened.
void *phys_mem_alloc(size_t size, uint32_t *phys);

// Releases a block by its physical address; -1 when no block starts there.
int phys_mem_free(uint32_t phys);

// CPU address of [phys, phys + len), or null when the range is not inside
// one allocated block.
void *phys_mem_to_virt(uint32_t phys, size_t len);

// Physical address of a CPU address inside the arena, 0 when outside.
uint32_t phys_mem_to_phys(const void *virt);

// The arena's file descriptor and the file offset of a physical address,
// for mapping a block a second time (as the capture driver's mmap does).
int phys_mem_fd(void);
int64_t phys_mem_offset(uint32_t phys, size_t len);

}  // extern "C"
