// The microSD card: detection, mount and unmount at "/mnt/", format,
// capacity and free space, the storage report to the app, and the status
// thread that watches free space every 2 s.
//
// One storage lock is held across a format, a card change and every
// capacity read, so no statistics are read from a card being unmounted or
// formatted; the card record has its own mutex and readers work on copies
// (card_status_copy). The recorder and the photo action ask
// card_space_low() before they write.
#pragma once

#include <stdint.h>

enum card_state_t {
    CARD_STATE_UNMOUNTED = 0,
    CARD_STATE_MOUNTED = 1,
    CARD_STATE_REFUSED = 2,  // larger than the supported maximum
};

enum {
    CARD_TEXT_MAX = 64,
    CARD_MAX_MIB = 65536,
};

#define CARD_MOUNT_POINT "/mnt/"
#define CARD_DISK "/dev/mmcblk0"
#define CARD_PARTITION "/dev/mmcblk0p1"
#define CARD_SIZE_FILE "/sys/class/block/mmcblk0/size"

// Below this many free bytes a recording is stopped and none is started.
static const uint64_t CARD_SPACE_LOW_BYTES = 10485760;

struct card_status_t {
    char device[CARD_TEXT_MAX];       // CARD_PARTITION, else CARD_DISK
    char mount_point[CARD_TEXT_MAX];  // CARD_MOUNT_POINT while mounted, else empty
    int inserted;                     // 1 when CARD_DISK exists
    int state;                        // card_state_t
    uint64_t total_bytes;
    uint64_t free_bytes;  // every free block, not only the unprivileged ones
};

// Start-up step: card record, the four media folders, the card-change
// signal, the first mount and the catalogue, commands 62, 77, 78, and the
// "M_CARD" status.
int storage_mgr_init(void);
// Starts the status thread (free space and the signal-strength report every
// 2 s).
int storage_status_thread_start(void);

int card_init(void);
// 1 present, 0 absent, -1 no record. Sets the device name.
int card_insert_detect(void);
// The card's size in MiB from the block device's sector count.
int card_capacity_get(int *size_mib);
// Reads the mounted file system's capacity into the record and copies the
// record out. Only while mounted: else -1.
int card_fs_capacity_get(card_status_t *out);
int card_mount(const char *target);
int card_unmount(void);
// Formats the card as FAT (type 1) and mounts it again. A card that is
// present but not mounted can be formatted.
int card_format(int type);
int card_status_copy(card_status_t *out);
// 1 when fewer than CARD_SPACE_LOW_BYTES are free, 0 when enough, -1 when
// the capacity cannot be read (no card mounted).
int card_space_low(void);
// Broadcasts {"REPORT": 0, "PARAM": {"online": state, ...}} built from the
// copy; the space figures (MiB) are added when the copy is mounted and the
// capacity can be read now.
void storage_report_send(const card_status_t *status);
// The "mkfs.vfat -s" value for a card of `size_mib` (-1: unknown).
int card_cluster_sectors(int size_mib);
