// The app's file commands: 77 lists thumbnails page by page (names and
// sizes, or their bytes), 78 deletes media files with their thumbnails.
#include <json-c/json.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/cmd_server.h"
#include "core/sys_path.h"

namespace {

// DELETE_NAME_MAX is one less than USER_NAME_MAX, the longest name a catalogue node can hold with
// its terminator.
enum {
    THUMB_PAGE_MAX = 10,
    THUMB_ALL_MAX = 9999,
    DELETE_NAME_MAX = 63,
};

// listtype 0 asks for names and sizes, 1 for the files' bytes. Pages count from 1, but pagenum,
// pagesize and listtype all 0 ask for the whole folder, which is also what a request without these
// members means.
struct thumb_request_t {
    int filetype;
    int listtype;
    int pagenum;
    int pagesize;
};

// An integer member; absent (or not an integer) counts as 0.
int member_int(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return 0;
    // Clamping keeps a large number from wrapping into a valid-looking small one: 3000000000
    // becomes 2147483647.
    int64_t n = json_object_get_int64(v);
    if (n < INT_MIN) return INT_MIN;
    if (n > INT_MAX) return INT_MAX;
    return (int)n;
}

// PARAM is the number -1 here, where a successful reply carries an object. The added values belong
// to obj, so the one json_object_put releases them all.
void thumb_fail_reply(const cmd_request_t *req) {
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "CMD", json_object_new_int(req->id));
    json_object_object_add(obj, "PARAM", json_object_new_int(-1));
    json_object_object_add(obj, "RESULT", json_object_new_int(-1));
    cmd_json_send(req->socket, obj);
    json_object_put(obj);
}

// Builds one object per node and sends it as a single JSON reply. pagesize reports the number of
// entries in the reply, not the size requested, so a short last page shows its real length.
void thumb_names_reply(const cmd_request_t *req, const thumb_request_t &t, const char *folder,
                       const file_node_t *nodes, int n) {
    json_object *list = json_object_new_array();
    for (int i = 0; i < n; i++) {
        // The 8 extra bytes leave room for a name that grows when its extension is replaced by
        // "jpg".
        char name[USER_NAME_MAX + 8];
        snprintf(name, sizeof name, "%s", nodes[i].name);
        user_file_name_suffix_chang(name, "jpg");
        json_object *e = json_object_new_object();
        json_object_object_add(e, "name", json_object_new_string(name));
        json_object_object_add(e, "size", json_object_new_int(nodes[i].bsize));
        json_object_array_add(list, e);
    }
    json_object *param = json_object_new_object();
    json_object_object_add(param, "filetype", json_object_new_int(t.filetype));
    json_object_object_add(param, "folder", json_object_new_string(folder));
    json_object_object_add(param, "pagenum", json_object_new_int(t.pagenum));
    json_object_object_add(param, "pagesize", json_object_new_int(n));
    json_object_object_add(param, "filelist", list);
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "CMD", json_object_new_int(req->id));
    json_object_object_add(obj, "PARAM", param);
    json_object_object_add(obj, "RESULT", json_object_new_int(0));
    cmd_json_send(req->socket, obj);
    printf("%s():%d - %s: %s\n", "thumbnail_info_notify", __LINE__, folder,
           json_object_to_json_string_ext(obj, JSON_C_TO_STRING_SPACED));
    json_object_put(obj);
}

// The thumbnails' bytes one after the other. Each file is read up to its
// listed size only, so a file that grew since cannot overrun the buffer and
// one that shrank leaves zeros: the offsets the app computes from the
// sizes stay right.
int thumb_data_reply(const cmd_request_t *req, const char *thumb_dir, const file_node_t *nodes,
                     int n) {
    const char *func = "media_thumb_get";
    uint64_t total = 0;
    for (int i = 0; i < n; i++) total += nodes[i].bsize > 0 ? (uint64_t)nodes[i].bsize : 0;
    printf("%s():%d - thumbnail file total size(%d KB)\n", func, __LINE__, (int)(total >> 10));
    // With nothing to send, no bytes go out and the request still counts as successful.
    if (total == 0) return 0;
    // TcpClientSend is given the length as an int, so a larger total is refused in the same way as
    // failed memory. calloc matters: the zeros stand in for bytes that cannot be read, including
    // those of a file deleted meanwhile.
    char *buf = total <= INT_MAX ? static_cast<char *>(calloc(1, (size_t)total)) : nullptr;
    if (buf == nullptr) {
        printf("%s():%d - malloc thumbnail data buf(%d KB) fail\n", func, __LINE__,
               (int)(total >> 10));
        return -1;
    }
    uint64_t at = 0;
    for (int i = 0; i < n; i++) {
        int len = nodes[i].bsize > 0 ? nodes[i].bsize : 0;
        char path[USER_PATH_MAX + USER_NAME_MAX];
        snprintf(path, sizeof path, "%s%s", thumb_dir, nodes[i].name);
        if (len > 0) user_file_data_get(path, &len, buf + at);
        // Advances by the listed size, not by len, which user_file_data_get changes to the bytes
        // read. With listed sizes 3000 and 5000 the second file starts at 3000 even if the first
        // now gives only 2000 bytes.
        at += nodes[i].bsize > 0 ? (uint64_t)nodes[i].bsize : 0;
    }
    int rc = TcpClientSend(req->socket, buf, (int)total);
    free(buf);
    return rc;
}

// The entries the request asks for, or -1.
int thumb_entries(const thumb_request_t &t, const char *thumb_dir,
                  std::vector<file_node_t> *nodes) {
    const char *func = "media_thumb_get";
    // Only the names can be had for the whole folder at once; listtype 1 with zero page values
    // fails the page check below. An empty folder gives 0 entries and a successful reply here,
    // whereas a page request for it fails.
    if (t.pagesize == 0 && t.pagenum == 0 && t.listtype == 0) {
        int n = user_folder_file_number_get(thumb_dir);
        if (n < 0) {
            printf("%s():%d - get user folder %s file number fail\n", func, __LINE__, thumb_dir);
            n = 0;
        }
        if (n > THUMB_ALL_MAX) {
            printf("%s():%d - get %s folder file number is too larger (%d)\n", func, __LINE__,
                   thumb_dir, n);
            n = THUMB_ALL_MAX;
        }
        nodes->resize(n > 0 ? (size_t)n : 1);
        int got = n > 0 ? user_folder_file_list_get(thumb_dir, 0, n, nodes->data()) : 0;
        // The count and the list are fetched in two separately locked calls, so files may
        // disappear in between. A shorter result is therefore reported but still used.
        if (got < n) {
            printf("%s():%d - get folder %s file list fail\n", func, __LINE__, thumb_dir);
            if (got < 0) got = 0;
        }
        return got;
    }
    // Pages are numbered from 1 and hold at least one entry.
    if (t.pagesize <= 0 || t.pagenum <= 0) return -1;
    int size = t.pagesize;
    // The cut size also decides where pages begin: a request for page 2 with pagesize 50 gets the
    // 11th to 20th newest files. The app must go on with the pagesize in the reply, not its own.
    if (size > THUMB_PAGE_MAX) {
        printf("%s():%d - media thumbnail page size is too large(%d)\n", func, __LINE__, size);
        size = THUMB_PAGE_MAX;
    }
    nodes->resize(THUMB_PAGE_MAX);
    if (user_folder_file_list_page_get(thumb_dir, t.pagenum, &size, nodes->data()) != 0) {
        printf("%s():%d - get user file list fail\n", func, __LINE__);
        return -1;
    }
    return size;
}

// Sends the reply itself on success and returns -1 otherwise, leaving the failure reply to
// thumb_list_cmd_handler. The entries always come from the thumbnail folder, while the names reply
// carries the media folder without a leading '/', the same form that the delete command expects
// back.
int media_thumb_get(const cmd_request_t *req) {
    const char *func = "media_thumb_get";
    thumb_request_t t;
    t.filetype = member_int(req->param, "filetype");
    t.listtype = member_int(req->param, "listtype");
    t.pagenum = member_int(req->param, "pagenum");
    t.pagesize = member_int(req->param, "pagesize");
    const char *thumb_dir = nullptr;
    const char *folder = nullptr;
    if (t.filetype == FOLDER_PHOTO) {
        thumb_dir = USER_FOLDER_PHOTO_THUMB;
        folder = "mnt/photo";
    } else if (t.filetype == FOLDER_VIDEO) {
        thumb_dir = USER_FOLDER_VIDEO_THUMB;
        folder = "mnt/video";
    } else {
        printf("%s():%d - media thumbnail file type(%d) error\n", func, __LINE__, t.filetype);
        return -1;
    }
    std::vector<file_node_t> nodes;
    int n = thumb_entries(t, thumb_dir, &nodes);
    if (n < 0) return -1;
    if (t.listtype == 0) {
        thumb_names_reply(req, t, folder, nodes.data(), n);
        return 0;
    }
    if (t.listtype == 1) return thumb_data_reply(req, thumb_dir, nodes.data(), n) == 0 ? 0 : -1;
    printf("%s():%d - media thumbnail list type(%d) error\n", func, __LINE__, t.listtype);
    return -1;
}

int thumb_list_cmd_handler(cmd_request_t *req) {
    if (req->param == nullptr || !json_object_is_type(req->param, json_type_object)) return -1;
    int rc = media_thumb_get(req);
    // Successful replies have already gone out inside media_thumb_get, so answering here in every
    // case would send two.
    if (rc != 0) thumb_fail_reply(req);
    return rc;
}

// A name from the app is used only as a plain file name inside its folder.
bool plain_name(const char *name) {
    // Without '/', "." and ".." the name cannot lead out of the folder that delete_each puts in
    // front of it.
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// Deletes `dir` + each name with its extension set to `ext` (unchanged when
// null). 0, or -1 when a name was refused or a deletion failed.
int delete_each(const std::vector<std::string> &names, const char *dir, const char *ext) {
    // One bad name or failed deletion makes the result -1 for the whole list, but the remaining
    // names are still processed.
    int result = 0;
    for (const std::string &s : names) {
        char name[USER_NAME_MAX + 8];
        snprintf(name, sizeof name, "%s", s.c_str());
        // The name is checked before its extension is changed, and a name without a '.' is refused
        // when an extension has to be set.
        if (!plain_name(name) || (ext != nullptr && user_file_name_suffix_chang(name, ext) != 0)) {
            result = -1;
            continue;
        }
        char path[USER_PATH_MAX + USER_NAME_MAX + 8];
        snprintf(path, sizeof path, "%s%s", dir, name);
        printf("%s():%d - delete %s file ... \n", "media_thumb_file_delete", __LINE__, path);
        if (user_file_delete(path) != 0) result = -1;
    }
    return result;
}

// Checks the folder and the list type before deleting, so a malformed request removes nothing.
// Only the two exact folder strings are accepted, and the paths used come from constants, never
// from the request.
int media_thumb_file_delete(const cmd_request_t *req) {
    const char *func = "media_thumb_file_delete";
    json_object *folder = nullptr, *list = nullptr;
    if (req->param == nullptr || !json_object_is_type(req->param, json_type_object) ||
        !json_object_object_get_ex(req->param, "folder", &folder) ||
        !json_object_is_type(folder, json_type_string))
        return -1;
    const char *which = json_object_get_string(folder);
    bool video = strcmp(which, "mnt/video") == 0;
    if (!video && strcmp(which, "mnt/photo") != 0) {
        printf("%s():%d - %s folder is not exist !\n", func, __LINE__, which);
        return -1;
    }
    if (!json_object_object_get_ex(req->param, "filelist", &list) ||
        !json_object_is_type(list, json_type_array))
        return -1;
    std::vector<std::string> names;
    int result = 0;
    size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; i++) {
        json_object *e = json_object_array_get_idx(list, i);
        // An element that is not a string, null included, makes the result -1 without stopping the
        // deletion of the others.
        if (!json_object_is_type(e, json_type_string)) {
            result = -1;
            continue;
        }
        std::string name(json_object_get_string(e));
        if (name.size() > DELETE_NAME_MAX) name.resize(DELETE_NAME_MAX);
        printf("get json array[%d]=%s\n", (int)i, name.c_str());
        names.push_back(name);
    }
    // Video thumbnails are "jpg" files with the video's base name, so "220328163758_00.jpg" from
    // the app removes that thumbnail and then "220328163758_00.mp4". A photo and its thumbnail
    // share the full name, hence the null extension. Both passes run even if the first fails, and
    // a file that is already gone does not count as a failure.
    if (video) {
        if (delete_each(names, USER_FOLDER_VIDEO_THUMB, "jpg") != 0) result = -1;
        if (delete_each(names, USER_FOLDER_VIDEO, "mp4") != 0) result = -1;
    } else {
        if (delete_each(names, USER_FOLDER_PHOTO_THUMB, nullptr) != 0) result = -1;
        if (delete_each(names, USER_FOLDER_PHOTO, nullptr) != 0) result = -1;
    }
    return result;
}

// Replies in every case, unlike the thumbnail command, since the result code is the whole answer.
// The parameter checks happen inside media_thumb_file_delete, so a request without parameters is
// answered with -1.
int file_delete_cmd_handler(cmd_request_t *req) {
    int result = media_thumb_file_delete(req);
    cmd_response(result, req);
    return result;
}

// Each row ties a command number to its handler. The row count is computed from the array, so
// adding a row is enough to register another command.
cmd_node_t s_catalogue_cmds[] = {
    {CMD_THUMB_LIST, thumb_list_cmd_handler, nullptr},
    {CMD_FILE_DELETE, file_delete_cmd_handler, nullptr},
};

}  // namespace

int catalogue_cmd_register(void) {
    return cmd_register(s_catalogue_cmds,
                        (int)(sizeof s_catalogue_cmds / sizeof s_catalogue_cmds[0]));
}
