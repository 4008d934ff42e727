// The media file catalogue: an in-memory list of the files in each media
// folder of the card, the names of new media files, and the file
// operations that keep the lists current.
//
// Paths are board paths ("/mnt/photo/220328163758_00.jpg"); the catalogue
// puts the board root in front itself. One mutex guards the folder table
// and every list; each call holds it for its whole operation, so the
// functions are safe from any thread.
//
// A recorder or the photo action names and adds a file like this:
//     char path[128];
//     if (user_file_name_generate(FOLDER_PHOTO, path) == 0) {
//         FILE *f = user_file_open(path, "wb");
//         user_file_write(data, 1, size, f);
//         user_file_close(path, f);      // closes and lists the file
//     }
// A file written elsewhere (by the recording library) is listed with
// user_file_list_update(path) once it is complete.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

enum user_folder_type_t {
    FOLDER_PHOTO = 1,
    FOLDER_VIDEO = 2,
    FOLDER_PHOTO_THUMB = 3,
    FOLDER_VIDEO_THUMB = 4,
};

enum {
    USER_FOLDER_MAX = 5,
    USER_PATH_MAX = 64,
    USER_NAME_MAX = 64,
};

#define USER_FOLDER_PHOTO "/mnt/photo/"
#define USER_FOLDER_VIDEO "/mnt/video/"
#define USER_FOLDER_PHOTO_THUMB "/mnt/photo/thumb/"
#define USER_FOLDER_VIDEO_THUMB "/mnt/video/thumb/"

// One catalogued file. `ctime` is the number formed by the decimal digits of
// the name before its first '.', so the newest name sorts last.
struct file_node_t {
    char dir[USER_PATH_MAX];   // the folder path, with its trailing '/'
    char name[USER_NAME_MAX];  // the file name
    int status;                // always 0
    int lock;                  // 1 when the owner may not write the file
    int bsize;                 // size in bytes, filled when listed
    unsigned long long ctime;  // digits of the name
    file_node_t *prev;         // toward the newer file (circular)
    file_node_t *next;         // toward the older file (circular)
};

// One registered folder. `list` is the newest node; `list->next` the oldest.
struct user_folder_t {
    char path[USER_PATH_MAX];
    int count;
    int last_id;  // id of the newest name, -1 when it has none
    int type;
    file_node_t *list;
};

// Registers a folder in the first free of USER_FOLDER_MAX slots. 0, or -1.
int user_folder_init(const char *path, int type);
// Rebuilds every registered folder's list from the card, creating folders
// that are missing. 0, or -1 on the first folder that fails.
int user_folder_refresh(void);
// Frees every list and sets the counts to 0.
void user_folder_list_clear(void);
// Prints every folder and node.
void user_folder_print_all(void);
// Number of files listed in the folder, or -1 for a folder not registered.
int user_folder_file_number_get(const char *path);

// Writes the path of the next media file of folder type FOLDER_PHOTO
// ("jpg") or FOLDER_VIDEO ("mp4") into `out` (at least 128 bytes): the
// folder, then "YYMMDDhhmmss_NN.ext" in local time. NN is 00 unless the
// newest listed file was named in the same second, then the next id (00
// after 99). A name whose file already exists (the clock was set back) is
// never given: the following ids are tried. 0, or -1.
int user_file_name_generate(int type, char *out);
// Replaces everything after the name's first '.' with `ext`; `name` must
// have room. 0, or -1 when the name has no '.'.
int user_file_name_suffix_chang(char *name, const char *ext);

FILE *user_file_open(const char *path, const char *mode);
size_t user_file_write(const void *data, size_t size, size_t count, FILE *file);
size_t user_file_read(void *buffer, size_t size, size_t count, FILE *file);
// Closes `file`. With a path the file is listed: 0, or 1 when listing
// failed. Without a path: 1. -1 when the close failed.
int user_file_close(const char *path, FILE *file);
// Writes a whole buffer to a new file (not listed). Result of the close.
int user_file_save(const void *data, size_t size, const char *path);
// Lists the file at `path` in its folder. 0, or -1.
int user_file_list_update(const char *path);
// Removes the file and its node. A file that does not exist counts as
// deleted (0; its node is dropped when listed). -1 when the unlink fails or
// the file was not listed.
int user_file_delete(const char *path);
// Reads the whole file into `buffer`, which must hold `*length` bytes; sets
// `*length` to the bytes read. 0, or -1.
int user_file_data_get(const char *path, int *length, void *buffer);

// Copies up to `count` nodes, newest first, after skipping `start` newer
// ones; each copy's lock and size are read from the file. Number copied,
// or -1.
int user_folder_file_list_get(const char *path, int start, int count, file_node_t *out);
// Page `page` (from 1) of `*size` entries; on success `*size` is the number
// of entries of that page. 0, or -1.
int user_folder_file_list_page_get(const char *path, int page, int *size, file_node_t *out);

// The clock the names are made from (tests; null restores time()).
void catalogue_clock_set(time_t (*now)(void));
// Frees everything and forgets the folders (tests only).
void catalogue_reset(void);

// Registers commands 77 (thumbnail lists) and 78 (file delete).
int catalogue_cmd_register(void);
