// The status LED, through the kernel's LED class files under
// "/sys/class/leds/led1/". The app chooses the mode (command 32, no reply):
// 0 LED function off (blink writes refused), 1 on by default, 2 off by
// default. The photo action and the firmware update blink it. Each write is
// one system call; no lock is needed.
#pragma once

#define LED_DIR "/sys/class/leds/led1/"

enum led_mode_t {
    LED_MODE_OFF = 0,
    LED_MODE_ON = 1,
    LED_MODE_DARK = 2,
};

struct led_t {
    int switch_fd;
    int blink_fd;
    int default_state_fd;
    int mode;
};

// Start-up step: opens the files, sets mode 1 and registers command 32.
// -1 when there is no LED (or on a second call).
int led_init(void);
int led_mode_set(int mode);
// Writes "%02x" to the blink file; -1 in mode 0.
int led_blink_set(int value);
// Writes "%x" to the switch file.
int led_switch_set(int value);
// The LED record, or null when there is no LED.
led_t *led_get(void);
