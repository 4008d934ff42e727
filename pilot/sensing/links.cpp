/*
 * Holds the table of functions through which the sensing modules reach other layers. Each entry
 * has a default, so callers can use any of them without a null check, before or after
 * installation.
 */
#include "sensing/links.h"

#include <cmath>

namespace {

int default_armed() {
    return 0;
}
void default_nav_speed(float *fwd, float *right) {
    *fwd = 0.0f;
    *right = 0.0f;
}
MagStatus default_mag_status() {
    return MAG_STATUS_STALE;
}
int default_mag_sample(vec3_t *) {
    return 0;
}
void default_acc_calibrated() {}
float default_nav_height() {
    // NaN fails the isfinite tests in loc.cpp, so an unknown height can't make a position usable.
    return NAN;
}

int default_range_stale() {
    return 1;
}
float default_range_height() {
    return NAN;
}

const sensing_links_t DEFAULTS = {default_armed,       default_nav_speed,      default_mag_status,
                                  default_mag_sample,  default_acc_calibrated, default_nav_height,
                                  default_range_stale, default_range_height};
sensing_links_t current = DEFAULTS;

}  // namespace

void sensing_set_links(const sensing_links_t *l) {
    // Starting from the defaults means an installation replaces the previous one completely:
    // entries left null don't keep older hooks, and a null table restores every default.
    current = DEFAULTS;
    if (!l) return;
    if (l->armed) current.armed = l->armed;
    if (l->nav_speed) current.nav_speed = l->nav_speed;
    if (l->mag_status) current.mag_status = l->mag_status;
    if (l->mag_sample) current.mag_sample = l->mag_sample;
    if (l->acc_calibrated) current.acc_calibrated = l->acc_calibrated;
    if (l->nav_height) current.nav_height = l->nav_height;
    if (l->range_stale) current.range_stale = l->range_stale;
    if (l->range_height) current.range_height = l->range_height;
}

const sensing_links_t *sensing_links() {
    return &current;
}
