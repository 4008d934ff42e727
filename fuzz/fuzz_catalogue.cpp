// The catalogue's reading of media file names: the input's lines are file
// names put in the photo folder (any bytes but '/' and NUL, at most 255),
// then the folder is listed, paged, a new name generated at a clock the
// first line's length sets, a suffix changed and one file deleted.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "fuzz_root.h"

namespace {

// Runs the catalogue over a real temporary folder filled from the input. Start-up makes the folder
// and installs fixed_now() as the clock; each input then empties the folder, creates its files,
// sets g_now, and resets and refreshes the catalogue before querying it. Besides crashes, it
// aborts on an impossible file count or a generated path outside the photo folder.
time_t g_now;
time_t fixed_now() {
    return g_now;
}

// Files left by the previous input would break the count check, so all entries but directories are
// unlinked.
void empty_folder(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d))
        if (e->d_type != DT_DIR) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The root must exist first, because path() only prepends its name.
    fuzz_root::make();
    mkdir(fuzz_root::path("/mnt/photo").c_str(), 0755);
    catalogue_clock_set(fixed_now);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string dir = fuzz_root::path("/mnt/photo");
    empty_folder(dir);
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string first;
    int files = 0;
    for (size_t at = 0; at <= text.size() && files < 16;) {
        size_t nl = text.find('\n', at);
        std::string name = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Moving past the end after the last line stops the loop, whose <= still admits an empty
        // final line.
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (files == 0) first = name;
        if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
            name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            continue;
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, name.data(), name.size() % 7);
            close(fd);
            files++;
        }
    }
    // Each byte of length moves the clock 37 days, so a 10-byte name puts it 370 days past the
    // base.
    g_now = static_cast<time_t>(first.size()) * 86400 * 37 + 1656000000;
    catalogue_reset();
    user_folder_init(USER_FOLDER_PHOTO, FOLDER_PHOTO);
    user_folder_refresh();
    int n = user_folder_file_number_get(USER_FOLDER_PHOTO);
    // The count may be below files: a repeated name reopens the same file yet is counted twice.
    if (n < 0 || n > files) abort();
    static file_node_t nodes[20];
    user_folder_file_list_get(USER_FOLDER_PHOTO, 0, 20, nodes);
    user_folder_file_list_get(USER_FOLDER_PHOTO, n / 2, 3, nodes);
    int page = 4;
    user_folder_file_list_page_get(USER_FOLDER_PHOTO, 2, &page, nodes);
    char path[128];
    if (user_file_name_generate(FOLDER_PHOTO, path) == 0) {
        // This check also makes the later skip past the folder prefix valid.
        if (strncmp(path, USER_FOLDER_PHOTO, strlen(USER_FOLDER_PHOTO)) != 0) abort();
        FILE *f = user_file_open(path, "wb");
        if (f != nullptr) user_file_close(path, f);
        char name[USER_NAME_MAX + 8];
        snprintf(name, sizeof name, "%s", path + strlen(USER_FOLDER_PHOTO));
        user_file_name_suffix_chang(name, "jpg");
    }
    // nodes is static and keeps entries from earlier calls, so nodes[0] is used only when this
    // call reports one entry.
    if (n > 0 && user_folder_file_list_get(USER_FOLDER_PHOTO, 0, 1, nodes) == 1) {
        std::string victim = std::string(USER_FOLDER_PHOTO) + nodes[0].name;
        user_file_delete(victim.c_str());
    }
    return 0;
}
