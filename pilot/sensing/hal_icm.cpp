// Slot 0: the IMU node /dev/icm_imu, one fixed-size record per read.
#include "sensing/hal_dev.h"

namespace {

const char *const IMU_NODE = "/dev/icm_imu";
int imu_fd = -1;
// Kept between reads because imu_decode leaves temperature and cutoffs untouched for chip types
// other than 1, 2 and 3; the caller's copy then carries the last values decoded, or zeros if there
// were none.
imu_sample_t imu_last;

int icm_open() {
    return hal_reopen_sensor(&imu_fd, IMU_NODE, "icm imu", "icm imu");
}

int icm_read(float, imu_sample_t *s) {
    uint8_t rec[IMU_RECORD_SIZE];
    if (!hal_read_record(imu_fd, rec, sizeof rec)) return 0;
    if (!imu_decode(rec, sizeof rec, &imu_last)) return 0;
    *s = imu_last;
    return 1;
}

const hal_imu_ops ICM_IMU = {.read = icm_read};

}  // namespace

const hal_driver_t HAL_DRV_ICM = {.open = icm_open, .imu = &ICM_IMU};

int hal_imu_open() {
    return icm_open();
}
