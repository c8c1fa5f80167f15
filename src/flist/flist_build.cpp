// Building the sender's file list from the file system (and the receiving
// side's listings of destination directories).
#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/chmod.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"

int64_t flist_build_time_ms;
static file_digest_fn whole_file_digest = nullptr;

void flist_use_file_digest(file_digest_fn fn)
{
    whole_file_digest = fn;
}
int64_t flist_xfer_time_ms;

namespace {

char start_dir[MAXPATHLEN_FLIST];
std::vector<std::string> root_paths; // sending side: slot 1 = index + 1
uint32_t cur_root = 0;
std::string last_arg_dir;
bool have_last_arg_dir;
dev_t scan_fs_dev;
char last_scanned_path[MAXPATHLEN_FLIST];
int last_scanned_len;
bool dirlist_server_only; // get_dirlist without the user's rules
bool filelist_progress;
int progress_count;

// Incremental recursion, sending side: the next directory of the tree walk
// (an index of dir_index_list, -1 when none) and its depth in the
// per-directory filter stack.
int send_dir_ndx = -1;
int send_dir_depth = -1;

// What a walk follows. A walk of its own narrows the settings: an implied
// directory is sent as with --dirs and with its symlinks followed, and a
// destination listing reads one directory only.
struct walk_rules {
    int recurse;
    int dirs_mode;
    int copy_links;
};
std::optional<walk_rules> narrowed;

walk_rules walk()
{
    return narrowed ? *narrowed : walk_rules{opt.recurse, opt.dirs_mode, opt.copy_links};
}

// Narrows the walk rules while it lives.
class narrow_walk {
  public:
    explicit narrow_walk(walk_rules r) : saved(narrowed) { narrowed = r; }
    ~narrow_walk() { narrowed = saved; }
    narrow_walk(const narrow_walk &) = delete;
    narrow_walk &operator=(const narrow_walk &) = delete;

  private:
    std::optional<walk_rules> saved;
};

// make_file's shared directory string.
const char *last_dirname;
size_t last_dirname_len;
const mem_pool *last_dirname_pool;

bool excluded(const char *name, bool is_dir, int level)
{
    if (level == NO_FILTERS)
        return false;
    if (filter_verdict(&module_rules, MC_INFO, name, is_dir) < 0)
        return true;
    return level == ALL_FILTERS && filter_verdict(&main_rules, MC_INFO, name, is_dir) < 0;
}

// stat that follows symlinks as the options ask.
int link_stat(const char *path, struct stat *st, bool follow_dirlinks)
{
    if (walk().copy_links)
        return fs_stat(path, st);
    if (fs_lstat(path, st) < 0)
        return -1;
    if (follow_dirlinks && S_ISLNK(st->st_mode)) {
        struct stat t;
        if (fs_stat(path, &t) == 0 && S_ISDIR(t.st_mode))
            *st = t;
    }
    return 0;
}

// Stat for make_file; a symlink's target goes into `link`. -1 on failure.
int readlink_stat(const char *path, struct stat *st, char *link)
{
    if (link_stat(path, st, opt.copy_dirlinks) < 0)
        return -1;
    if (!S_ISLNK(st->st_mode))
        return 0;
    ssize_t n = readlink(path, link, MAXPATHLEN_FLIST - 1);
    if (n < 0)
        return -1;
    link[n] = '\0';
    if (opt.copy_unsafe_links && symlink_escapes(link, path)) {
        if (opt.verbose >= 2)
            emit_msg(MC_INFO, "copying unsafe symlink \"%s\" -> \"%s\"\n", path, link);
        return fs_stat(path, st);
    }
    return 0;
}

bool devspec_wanted_local(unsigned mode)
{
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return opt.preserve_devices;
    if (S_ISSOCK(mode) || S_ISFIFO(mode))
        return opt.preserve_specials;
    return false;
}

const char *shared_dirname(mem_pool *pool, const char *dir, size_t dlen)
{
    if (last_dirname && last_dirname_pool == pool && last_dirname_len == dlen &&
        !memcmp(last_dirname, dir, dlen))
        return last_dirname;
    auto *d = static_cast<char *>(pool_get(pool, dlen + 1, "make_file"));
    if (!d)
        out_of_memory("make_file");
    memcpy(d, dir, dlen);
    d[dlen] = '\0';
    last_dirname = d;
    last_dirname_len = dlen;
    last_dirname_pool = pool;
    return d;
}

void progress_tick(file_list *list)
{
    if (opt.progress && filelist_progress && ++progress_count % 100 == 0)
        emit_msg(MC_CLIENT, " %d files...\r", progress_count);
    (void)list;
}

void set_root(const char *dir)
{
    if (!dir) {
        cur_root = 0;
        return;
    }
    for (size_t i = 0; i < root_paths.size(); i++)
        if (root_paths[i] == dir) {
            cur_root = (uint32_t)i + 1;
            return;
        }
    root_paths.emplace_back(dir);
    cur_root = (uint32_t)root_paths.size();
}

bool has_dotdot_element(const char *p)
{
    while (*p) {
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p += n;
        while (*p == '/')
            p++;
    }
    return false;
}

} // namespace

void flist_reset_build_state()
{
    send_dir_ndx = -1;
    send_dir_depth = -1;
    start_dir[0] = '\0';
    root_paths.clear();
    cur_root = 0;
    have_last_arg_dir = false;
    last_scanned_len = 0;
    last_dirname = nullptr;
    last_dirname_pool = nullptr;
}

uint32_t flist_root_path_index(const char *path)
{
    set_root(path);
    return cur_root;
}

const char *f_root_path(const file_entry *f)
{
    uint32_t i = fe_slot(f, 1);
    return i && i <= root_paths.size() ? root_paths[i - 1].c_str() : nullptr;
}

// ---------------------------------------------------------------------------

file_entry *make_file(const char *path, file_list *list, struct stat *stp, int flags, int filter_level)
{
    flist_ensure_slots();
    char thisname[MAXPATHLEN_FLIST];
    char link[MAXPATHLEN_FLIST];
    size_t plen = strlen(path);
    if (plen >= MAXPATHLEN_FLIST) {
        emit_msg(MC_INFO, "skipping overly long name: %s\n", path);
        return nullptr;
    }
    memcpy(thisname, path, plen + 1);
    clean_path(thisname, 0);
    if (sanitize_paths) {
        char tmp[MAXPATHLEN_FLIST];
        if (!sanitize_path(tmp, thisname, "", 0, 0))
            return nullptr;
        strcpy(thisname, tmp);
    }

    struct stat st;
    link[0] = '\0';
    if (stp && S_ISDIR(stp->st_mode)) {
        st = *stp;
    } else if (readlink_stat(thisname, &st, link) != 0) {
        int save_errno = errno;
        if (filter_level != NO_FILTERS &&
            (excluded(thisname, false, filter_level) || excluded(thisname, true, filter_level)))
            return nullptr;
        if (save_errno == ENOENT) {
            struct stat lst;
            bool dangling = (walk().copy_links || opt.copy_unsafe_links || opt.copy_dirlinks) &&
                            fs_lstat(thisname, &lst) == 0 && S_ISLNK(lst.st_mode);
            if (dangling) {
                io_error |= IOE_GENERAL;
                emit_msg(MC_ERROR_XFER, "symlink has no referent: %s\n", full_fname(thisname));
            } else {
                io_error |= IOE_VANISHED;
                int cls = am_daemon_old_peer() ? MC_ERROR : MC_WARNING;
                emit_msg(cls, "file has vanished: %s\n", full_fname(thisname));
            }
        } else {
            io_error |= IOE_GENERAL;
            emit_sys_msg(MC_ERROR_XFER, save_errno, "readlink %s failed", full_fname(thisname));
        }
        return nullptr;
    }

    if (filter_level != NO_FILTERS) {
        if (S_ISDIR(st.st_mode)) {
            if (!walk().dirs_mode) {
                emit_msg(MC_INFO, "skipping directory %s\n", thisname);
                return nullptr;
            }
            if (opt.one_file_system && st.st_dev != scan_fs_dev && (flags & FE_CONTENT_DIR) &&
                !(flags & FE_TOP_DIR)) {
                if (opt.one_file_system > 1) {
                    if (opt.verbose >= 2)
                        emit_msg(MC_INFO, "[%s] skipping mount-point dir %s\n", role_name(), thisname);
                    return nullptr;
                }
                flags = (flags & ~FE_CONTENT_DIR) | FE_MOUNT_DIR;
            }
        } else {
            flags &= ~FE_CONTENT_DIR;
        }
        if (!((flags & MF_NO_FILTER) && S_ISDIR(st.st_mode)) &&
            excluded(thisname, S_ISDIR(st.st_mode), filter_level))
            return nullptr;
    }

    if (opt.keep_dirlinks && !proc.am_sender && S_ISLNK(st.st_mode) && dir_index_list &&
        flist_find_name(dir_index_list, thisname, true) >= 0) {
        struct stat t;
        if (fs_stat(thisname, &t) == 0 && S_ISDIR(t.st_mode)) {
            st = t;
            st.st_size = 0;
            link[0] = '\0';
        }
    }

    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "[%s] make_file(%s,*,%d)\n", role_name(), thisname, filter_level);

    const char *basename = thisname;
    const char *dir = nullptr;
    size_t dlen = 0;
    if (char *slash = strrchr(thisname, '/')) {
        basename = slash + 1;
        dir = thisname;
        dlen = (size_t)(slash - thisname);
    }
    if (!*basename)
        return nullptr;

    unsigned mode = st.st_mode & 0xFFFF;
    int64_t size = st.st_size;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode))
        size = 0;
    unsigned fflags = (unsigned)flags & 0xFFFF;
    fflags &= ~(FE_LEN64 | FE_HLINKED);
    if (S_ISREG(mode) && (uint64_t)size > 0xFFFFFFFFu)
        fflags |= FE_LEN64;
    bool chained = list && list->prev;
    bool diverted = (flags & MF_DIVERT_DIRS) && S_ISDIR(mode) && chained && flist_inc_recursion();
    bool sending = proc.am_sender != 0;

    flist_xfer_extra &x = flist_scratch;
    x = flist_xfer_extra();
    if (devspec_wanted_local(mode))
        x.rdev = st.st_rdev;
    if (opt.preserve_hard_links && chained && st.st_dev != 0) {
        bool want = opt.proto_version >= 28 ? (!S_ISDIR(mode) && st.st_nlink >= 2) : S_ISREG(mode);
        if (want) {
            x.has_hlink = true;
            x.hl_dev = (int64_t)st.st_dev;
            x.hl_ino = (int64_t)st.st_ino;
        }
    }

    mem_pool *pool = nullptr;
    if (list)
        pool = diverted && dir_index_list ? dir_index_list->pool : list->pool;
    int nslots = entry_slot_total(mode, fflags, sending, diverted);
    bool is_link = S_ISLNK(mode);
    size_t llen = is_link ? strlen(link) : 0;
    file_entry *file = new_entry(pool, nslots, basename, strlen(basename), is_link ? link : nullptr, llen,
                                 "make_file", pool ? nullptr : dir, dlen);
    if (pool)
        file->dirname = dir ? shared_dirname(pool, dir, dlen) : nullptr;
    file->modtime = (int32_t)st.st_mtime;
    file->len = (uint32_t)size;
    file->mode = (uint16_t)mode;
    file->flags = (uint16_t)fflags;
    if (fflags & FE_LEN64)
        fe_slot(file, f_len_high_ndx(file)) = (uint32_t)((uint64_t)size >> 32);
    if (pool)
        fe_slot(file, 1) = cur_root;
    if (uid_ndx)
        f_owner(file) = st.st_uid;
    if (gid_ndx)
        f_group(file) = st.st_gid;
    // No ACL or attribute set until one is cached for the entry.
    if (acls_ndx)
        f_acl(file) = -1;
    if (xattrs_ndx)
        f_xattr(file) = -1;
    if (!sending && opt.preserve_acls && S_ISDIR(mode))
        f_dir_defacl(file) = -1;
    if (!sending && f_has_rdev(file)) {
        f_rdev_major(file) = major(st.st_rdev);
        f_rdev_minor(file) = minor(st.st_rdev);
    }
    if (diverted) {
        f_dir_next_sibling(file) = -1;
        f_dir_first_child(file) = -1;
        f_dir_parent(file) = -1;
        if (opt.relative_paths > 0)
            f_dir_relnames(file) = -1;
    }
    if (opt.checksum_mode && sending && S_ISREG(mode)) {
        if (!whole_file_digest)
            not_built("whole-file checksums (--checksum)");
        whole_file_digest(thisname, size, x.sum);
        x.has_sum = true;
    }
    return file;
}

file_entry *send_one_entry(int f, file_list *list, const char *path, struct stat *stp, int flags,
                           int filter_level)
{
    file_entry *file = make_file(path, list, stp, flags, filter_level);
    if (!file)
        return nullptr;
    if (opt.chmod_modes && !S_ISLNK(file->mode))
        file->mode = (uint16_t)tweak_mode(file->mode, opt.chmod_modes);
    if (f >= 0) {
        flist_xfer_extra &x = flist_scratch;
        char fname[MAXPATHLEN_FLIST];
        entry_path(file, fname);
        // The readers need the type; what the mode says beyond it is
        // reduced away before anything is sent.
        struct stat st {};
        st.st_mode = file->mode;
        if (opt.preserve_acls && !S_ISLNK(file->mode) &&
            flist_acl_xattr.read_acl(fname, &st, &x.acl_state) < 0)
            return nullptr;
        if (opt.preserve_xattrs && flist_acl_xattr.read_xattr(fname, &st, &x.xattr_state) < 0) {
            if (flist_acl_xattr.free_state)
                flist_acl_xattr.free_state(x.acl_state, nullptr);
            return nullptr;
        }
        send_file_entry(f, list, file, x);
        if ((x.acl_state || x.xattr_state) && flist_acl_xattr.free_state)
            flist_acl_xattr.free_state(x.acl_state, x.xattr_state);
    }
    progress_tick(list);
    flist_expand(list, 1);
    list->files[list->used++] = file;
    return file;
}

void send_directory(int f, file_list *list, char *fbuf, int len, int flags)
{
    DIR *d = opendir(fbuf);
    if (!d) {
        io_error |= IOE_GENERAL;
        emit_sys_msg(MC_ERROR_XFER, errno, "opendir %s failed", full_fname(fbuf));
        return;
    }
    int start = list->used;
    int level = dirlist_server_only ? SERVER_FILTERS : ALL_FILTERS;
    if (len != 1 || *fbuf != '/')
        fbuf[len++] = '/';
    fbuf[len] = '\0';
    errno = 0;
    while (struct dirent *di = readdir(d)) {
        const char *dname = di->d_name;
        if (dname[0] == '.' && (!dname[1] || (dname[1] == '.' && !dname[2])))
            continue;
        size_t n = strlen(dname);
        if (!n) {
            io_error |= IOE_GENERAL;
            emit_msg(MC_INFO, "cannot send file with empty name in %s\n", full_fname(fbuf));
        } else if (len + n >= MAXPATHLEN_FLIST) {
            io_error |= IOE_GENERAL;
            fbuf[len] = '\0';
            emit_msg(MC_INFO, "cannot send long-named file %s%s\n", full_fname(fbuf), dname);
        } else {
            memcpy(fbuf + len, dname, n + 1);
            send_one_entry(f, list, fbuf, nullptr, flags, level);
        }
        errno = 0;
    }
    fbuf[len] = '\0';
    if (errno) {
        io_error |= IOE_GENERAL;
        emit_sys_msg(MC_ERROR_XFER, errno, "readdir(%s)", full_fname(fbuf));
    }
    closedir(d);

    // Put the directory's own name back for the caller.
    if (len > 1 || *fbuf != '/')
        fbuf[--len] = '\0';
    if (walk().recurse && !(flags & MF_DIVERT_DIRS)) {
        // Only this directory's own entries: the recursive calls append their
        // subtrees to the same list, which must not be walked again here.
        const int end = list->used;
        for (int i = start; i < end; i++)
            send_dir_if_needed(f, list, list->files[i], fbuf, len, flags);
    }
}

void send_dir_if_needed(int f, file_list *list, file_entry *file, char *fbuf, int len, int flags)
{
    if (!S_ISDIR(file->mode) || !(file->flags & FE_CONTENT_DIR) || (file->flags & FE_MOUNT_DIR))
        return;
    char saved[MAXPATHLEN_FLIST];
    memcpy(saved, fbuf, len);
    saved[len] = '\0';
    if (!entry_path(file, fbuf))
        return;
    int dlen = (int)strlen(fbuf);
    if (dlen > 1 && fbuf[dlen - 1] == '/')
        fbuf[--dlen] = '\0';
    if (dlen >= MAXPATHLEN_FLIST - 1) {
        io_error |= IOE_GENERAL;
        emit_msg(MC_ERROR_XFER, "skipping long-named directory: %s\n", full_fname(fbuf));
    } else {
        local_filter_state *saved_rules = push_local_filters(fbuf, dlen);
        send_directory(f, list, fbuf, dlen, flags);
        drop_local_filters(saved_rules);
    }
    memcpy(fbuf, saved, len + 1);
}

void send_implied_dirs(int f, file_list *list, char *fname, char *start, char *limit, int flags,
                       int name_type)
{
    (void)name_type;
    int dlen = (int)(limit - fname);
    int from = (int)(start - fname);
    // Common leading elements with what was sent last time.
    int i = 0, common = from;
    while (i < dlen && i < last_scanned_len && fname[i] == last_scanned_path[i]) {
        if (fname[i] == '/' && i >= from)
            common = i + 1;
        i++;
    }
    if (i == last_scanned_len && (i == dlen || fname[i] == '/')) {
        if (i == dlen)
            return; // the whole leading part was sent already
        common = i + 1;
    }

    narrow_walk implied(walk_rules{walk().recurse, 1, 1});
    int dflags = (flags & ~(FE_TOP_DIR | FE_CONTENT_DIR | FE_IMPLIED_DIR)) | FE_IMPLIED_DIR;
    for (int p = common; p <= dlen; p++) {
        if (p < dlen && fname[p] != '/')
            continue;
        if (p == 0)
            continue;
        char c = fname[p];
        fname[p] = '\0';
        if (send_one_entry(f, list, fname, nullptr, dflags, SERVER_FILTERS))
            change_local_filter_dir(fname, p, count_path_elements(fname));
        fname[p] = c;
    }
    memcpy(last_scanned_path, fname, dlen);
    last_scanned_path[dlen] = '\0';
    last_scanned_len = dlen;
}

namespace {

bool dir_excluded_by_daemon(const char *dir)
{
    if (!module_rules.head)
        return false;
    // Every leading part, and the whole, must pass the daemon's rules as a directory.
    char part[MAXPATHLEN_FLIST];
    snprintf(part, sizeof part, "%s", dir);
    for (char *p = part; (p = strchr(p + 1, '/'));) {
        *p = '\0';
        bool ex = filter_verdict(&module_rules, MC_INFO, part, 1) < 0;
        *p = '/';
        if (ex)
            return true;
    }
    return filter_verdict(&module_rules, MC_INFO, part, 1) < 0;
}

} // namespace

bool enter_entry_dir(const file_entry *file, const char *dir, int dlen)
{
    if (!start_dir[0] && !getcwd(start_dir, sizeof start_dir)) {
        emit_sys_msg(MC_ERROR, errno, "getcwd()");
        exit_cleanup(XC_FILESELECT);
    }
    if (file) {
        dir = f_root_path(file);
        if (have_last_arg_dir && last_arg_dir == (dir ? dir : ""))
            return true;
    } else if (dir && dlen < 0 && dir_excluded_by_daemon(dir)) {
        io_error |= IOE_GENERAL;
        emit_sys_msg(MC_ERROR, ENOENT, "change_dir %s failed", full_fname(dir));
        return false;
    }
    char path[MAXPATHLEN_FLIST];
    const char *target = start_dir;
    int err = 0;
    if (dir && *dir == '/')
        target = dir;
    else if (dir) {
        if ((size_t)snprintf(path, sizeof path, "%s/%s", start_dir, dir) >= sizeof path)
            err = ENAMETOOLONG;
        target = path;
    }
    if (err || !change_dir(target, 0)) {
        io_error |= IOE_GENERAL;
        emit_sys_msg(MC_ERROR, err ? err : errno, "change_dir %s failed", full_fname(dir ? dir : start_dir));
        change_dir(start_dir, 0);
        have_last_arg_dir = false;
        return false;
    }
    have_last_arg_dir = true;
    last_arg_dir = dir ? dir : "";
    set_root(dir);
    return true;
}

int read_filesfrom_line(int fd, char *buf, int size, int rl_flags)
{
    while (true) {
        int n = 0;
        bool got_any = false;
        while (true) {
            char c;
            ssize_t r = read_list_byte(fd, &c);
            if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(fd, &fds);
                struct timeval tv = {opt.io_timeout ? opt.io_timeout : 60, 0};
                if (select(fd + 1, &fds, nullptr, nullptr, &tv) == 0 && opt.io_timeout) {
                    emit_msg(MC_ERROR, "[%s] io timeout after %d seconds -- exiting\n", role_name(),
                             opt.io_timeout);
                    exit_cleanup(XC_TIMEOUT);
                }
                continue;
            }
            if (r != 1)
                break;
            got_any = true;
            if (c == '\0' || (!(rl_flags & RL_EOL_NULLS) && (c == '\n' || c == '\r'))) {
                if ((rl_flags & RL_DUMP_COMMENTS) && n == 0)
                    continue; // an empty line does not end the name
                break;
            }
            if (n < size - 1)
                buf[n++] = c;
        }
        buf[n] = '\0';
        if ((rl_flags & RL_DUMP_COMMENTS) && n && (buf[0] == '#' || buf[0] == ';'))
            continue;
        (void)got_any;
        return n;
    }
}

// ---------------------------------------------------------------------------

static int count_dirs(const file_list *list)
{
    int n = 0;
    for (int i = 0; i < list->used; i++)
        n += S_ISDIR(list->files[i]->mode) ? 1 : 0;
    return n;
}

// Names the remote side supplies for --files-from in a push come from a peer
// that may be hostile: they must not take the sender out of its source
// directory. Leading "/" and ".." are stripped like a daemon's arguments; a
// directory on the way that is a symlink is refused (so is the last element
// when the name forces a directory, "x/" or "x/."), unless the user asked for
// symlinks to be followed. A name that does not exist passes here and is
// reported missing as usual.
static bool remote_name_inside(int top_fd, const char *name)
{
    char path[MAXPATHLEN_FLIST];
    snprintf(path, sizeof path, "%s", name);
    size_t len = strlen(path);
    bool whole = false;
    for (;;) {
        if (len > 0 && path[len - 1] == '/') {
            path[--len] = '\0';
            whole = true;
        } else if (len >= 2 && path[len - 1] == '.' && path[len - 2] == '/') {
            len -= 2;
            path[len] = '\0';
            whole = true;
        } else {
            break;
        }
    }
    if (!whole) {
        char *slash = strrchr(path, '/');
        if (!slash)
            return true;
        *slash = '\0';
    }
    if (!path[0] || !strcmp(path, "."))
        return true;
    int fd = open_dir_beneath(top_fd, path, strlen(path));
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno == ENOENT || errno == EACCES; // missing: reported later
}

namespace {

// One run of send_file_list: where the names come from and what the list
// being built needs to know about them.
struct list_build {
    int f; // the peer, or -1 (a list without a peer)
    file_list *list;
    int flags;         // FE_CONTENT_DIR with recursion, MF_DIVERT_DIRS with incremental recursion
    bool inc;          // incremental recursion
    bool send_implied; // the directories leading to a --relative name are sent
    bool from_files;   // names come from --files-from
    int rl_flags;      // how to read them
    bool peer_names;   // a client reading names the server supplies
    int top_fd = -1;   // the source directory, to check such names in
    bool dot_sent = false;
};

void announce_build()
{
    emit_msg(MC_LOG, "building file list\n");
    filelist_progress = opt.verbose && walk().dirs_mode && !proc.is_server && !flist_inc_recursion();
    if (filelist_progress)
        emit_msg(MC_CLIENT, "building file list ... %s", (opt.verbose >= 2 || opt.progress) ? "\n" : "");
    else if (flist_inc_recursion() && opt.verbose && !proc.is_server)
        emit_msg(MC_CLIENT, "sending incremental file list\n");
}

// The list and, under incremental recursion, the index that holds its
// directories until their own lists are sent.
void start_list(list_build &b)
{
    flist_tx.hlinks.clear();
    last_dirname = nullptr;
    send_dir_ndx = -1;
    send_dir_depth = -1;
    b.list = file_list_create(false, "send_file_list");
    b.flags = walk().recurse ? FE_CONTENT_DIR : 0;
    if (b.inc) {
        // Directories outlive the list that names them: they wait in
        // dir_index_list until their own list is sent.
        dir_index_list = file_list_create(true, "send_file_list");
        b.flags |= MF_DIVERT_DIRS;
    } else {
        dir_index_list = b.list;
    }
    if (b.f >= 0)
        io_start_buffering_out(b.f);
    if (!start_dir[0] && !getcwd(start_dir, sizeof start_dir)) {
        emit_sys_msg(MC_ERROR, errno, "getcwd()");
        exit_cleanup(XC_FILESELECT);
    }
    change_dir(nullptr, 0);
    have_last_arg_dir = false;
    last_scanned_len = 0;
    progress_count = 0;
}

// --files-from: how names are read, and the directory they are relative to.
// Names a server supplies are checked against the source directory.
void open_name_source(list_build &b, int argc, char *argv[])
{
    b.from_files = proc.files_from_fd >= 0;
    b.rl_flags = 0;
    if (b.from_files) {
        bool remote = proc.files_from_host != nullptr;
        b.rl_flags = (opt.from0 || remote) ? RL_EOL_NULLS : 0;
        if (!remote)
            b.rl_flags |= RL_DUMP_COMMENTS;
        if (argc > 0) {
            const char *d = argv[0];
            if (!change_dir(d, 0)) {
                emit_sys_msg(MC_ERROR_XFER, errno, "change_dir %s failed", full_fname(d));
                exit_cleanup(XC_FILESELECT);
            }
            snprintf(start_dir, sizeof start_dir, "%s", current_dir);
        }
    }
    b.peer_names = b.from_files && proc.files_from_host && !proc.is_server;
    if (b.peer_names && !walk().copy_links && !opt.copy_dirlinks) {
        b.top_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (b.top_fd < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "open of the source directory %s failed", full_fname("."));
            exit_cleanup(XC_FILESELECT);
        }
    }
}

// The next name into fbuf: 1, 0 when there are no more, -1 to skip this one.
int next_name(list_build &b, int argi, int argc, char *argv[], char *fbuf, size_t size)
{
    if (b.from_files) {
        if (!read_filesfrom_line(proc.files_from_fd, fbuf, (int)size, b.rl_flags))
            return 0;
    } else {
        if (argi >= argc)
            return 0;
        if (strlen(argv[argi]) >= size) {
            emit_msg(MC_INFO, "skipping overly long name: %s\n", argv[argi]);
            return -1;
        }
        strcpy(fbuf, argv[argi]);
    }
    if (sanitize_paths || b.peer_names) {
        char tmp[MAXPATHLEN_FLIST];
        if (!sanitize_path(tmp, fbuf, "", 0, SZ_KEEP_DOT_DIRS))
            return -1;
        strcpy(fbuf, tmp);
    }
    if (b.top_fd >= 0 && !remote_name_inside(b.top_fd, fbuf)) {
        io_error |= IOE_GENERAL;
        emit_msg(MC_ERROR_XFER,
                 "refusing %s from the remote --files-from list: it leads through a symbolic link\n", fbuf);
        return -1;
    }
    return 1;
}

// A name split into the directory to enter (base, or null) and the part sent
// (fn); name_type 2 for a directory's contents ("dir/", "dir/."), 1 for a
// directory named with a trailing slash under --relative, else 0.
struct split_name {
    char *fn;
    const char *base = nullptr;
    char basebuf[MAXPATHLEN_FLIST];
    int name_type = 0;
};

// --relative: "/./" marks where the sent part starts. False to skip the name.
bool split_relative(list_build &b, char *fbuf, split_name &n)
{
    n.fn = fbuf;
    if (char *p = strstr(fbuf, "/./")) {
        *p = '\0';
        snprintf(n.basebuf, sizeof n.basebuf, "%s", fbuf[0] ? fbuf : "/");
        n.base = n.basebuf;
        n.fn = p + 3;
        while (*n.fn == '/')
            n.fn++;
        if (!*n.fn)
            n.fn = strcpy(p + 1, ".");
    }
    if (n.fn[0] == '.' && n.fn[1] == '/' && !b.dot_sent) {
        if (!enter_entry_dir(nullptr, n.base, -1))
            return false;
        send_one_entry(b.f, b.list, ".", nullptr, (b.flags | FE_IMPLIED_DIR) & ~FE_CONTENT_DIR, ALL_FILTERS);
        b.dot_sent = true;
    }
    char *fn = n.fn;
    int len = clean_path(fn, CP_KEEP_DOT_DIRS | CP_KEEP_TRAILING_SLASH);
    if (len == 1 && fn[0] == '/') {
        strcpy(fn, "/.");
        n.name_type = 2;
    } else if (len == 1 && fn[0] == '.') {
        n.name_type = 2;
    } else if (len > 1 && fn[len - 1] == '/') {
        fn[--len] = '\0';
        n.name_type = (len == 1 && fn[0] == '.') ? 2 : 1;
    }
    if (has_dotdot_element(fn)) {
        emit_msg(MC_ERROR, "found \"..\" dir in relative path: %s\n", fn);
        exit_cleanup(XC_SYNTAX);
    }
    return true;
}

// Without --relative only the last element is sent, from its directory.
void split_plain(char *fbuf, split_name &n)
{
    int len = (int)strlen(fbuf);
    if (len == 0 || fbuf[len - 1] == '/') {
        if (len == 2 && fbuf[0] == '.') {
            fbuf[1] = '\0';
        } else {
            if (len >= MAXPATHLEN_FLIST - 1)
                overflow_exit("send_file_list");
            fbuf[len++] = '.';
            fbuf[len] = '\0';
        }
        n.name_type = 2;
    } else {
        const char *last = strrchr(fbuf, '/');
        last = last ? last + 1 : fbuf;
        if (!strcmp(last, "."))
            n.name_type = 2;
        else if (!strcmp(last, "..")) {
            if (len + 2 >= MAXPATHLEN_FLIST)
                overflow_exit("send_file_list");
            strcpy(fbuf + len, "/.");
            n.name_type = 2;
        }
    }
    n.fn = fbuf;
    if (char *slash = strrchr(fbuf, '/')) {
        *slash = '\0';
        snprintf(n.basebuf, sizeof n.basebuf, "%s", fbuf[0] ? fbuf : "/");
        n.base = n.basebuf;
        n.fn = slash + 1;
    }
    if (!*n.fn) {
        n.fn = strcpy(fbuf + strlen(fbuf) + 1, ".");
        n.name_type = 2;
    }
}

// One argument (or --files-from name) into the list: the implied
// directories before it, then the entry and, for a directory, its contents.
void send_argument(list_build &b, split_name &n)
{
    char *fn = n.fn;
    const int name_type = n.name_type;
    std::string want = n.base ? n.base : "";
    if ((!have_last_arg_dir || last_arg_dir != want) && !enter_entry_dir(nullptr, n.base, -1))
        return;

    struct stat st;
    bool excluded_arg = name_type != 2 && module_rules.head && excluded(fn, false, SERVER_FILTERS);
    if (link_stat(fn, &st, opt.copy_dirlinks || name_type != 0) != 0 || excluded_arg) {
        io_error |= IOE_GENERAL;
        emit_sys_msg(MC_ERROR_XFER, excluded_arg ? ENOENT : errno, "link_stat %s failed", full_fname(fn));
        return;
    }
    if (S_ISDIR(st.st_mode) && !walk().dirs_mode) {
        emit_msg(MC_INFO, "skipping directory %s\n", fn);
        return;
    }

    if (b.send_implied && opt.relative_paths > 0) {
        char *start = fn;
        if (start[0] == '.' && start[1] == '/')
            start += 2;
        char *last = strrchr(fn, '/');
        if (last && last > start)
            send_implied_dirs(b.f, b.list, fn, start, last, b.flags, name_type);
    }

    if (opt.one_file_system)
        scan_fs_dev = st.st_dev;
    int len = (int)strlen(fn);
    if (!walk().recurse && !(walk().dirs_mode && name_type != 0)) {
        send_one_entry(b.f, b.list, fn, &st, b.flags, ALL_FILTERS);
        return;
    }
    int top = b.flags | FE_TOP_DIR | FE_CONTENT_DIR | (name_type == 2 ? MF_NO_FILTER : 0);
    char path[MAXPATHLEN_FLIST];
    memcpy(path, fn, len + 1);
    file_entry *file = send_one_entry(b.f, b.list, path, &st, top, ALL_FILTERS);
    if (!file)
        return;
    if (!b.inc) {
        send_dir_if_needed(b.f, b.list, file, path, len, b.flags);
    } else if (name_type == 2) {
        // The contents of a "." argument belong to the first list; deeper
        // levels get lists of their own.
        if (send_dir_depth < 0) {
            send_dir_depth = 0;
            change_local_filter_dir(path, len, send_dir_depth);
        }
        send_directory(b.f, b.list, path, len, b.flags);
    }
}

// The end of the list on the wire (the I/O-error notice first), its cleaning,
// and the id lists and error flags behind it.
void end_list(list_build &b)
{
    file_list *list = b.list;
    list->sorted = list->files;
    if (b.f >= 0) {
        wire_writer w = wire_writer::stream(b.f);
        w.byte(0);
    }
    // Later lists may still name an earlier hard-link partner.
    if (!b.inc)
        flist_tx.hlinks.clear();
    clean_file_list(list, false);
    entries_known += list->used;
    if (b.f >= 0) {
        // The end byte is already out; what follows it comes next.
        wire_writer w = wire_writer::stream(b.f);
        encode_list_trailer(w);
    }
}

// Incremental recursion: the first list's directories join the tree, and the
// next directory list (or the end of the lists) follows at once when needed.
void start_tree(list_build &b)
{
    file_list *list = b.list;
    send_dir_depth = 1;
    add_dirs_to_tree(-1, list, count_dirs(list));
    const file_entry *first = list->used ? list->sorted[list->low] : nullptr;
    list->parent_ndx = first && !strcmp(first->basename, ".") && !first->dirname ? 0 : -1;
    file_list_seal(list);
    if (send_dir_ndx < 0) {
        if (b.f >= 0)
            write_ndx(b.f, NDX_FLIST_EOF);
        flist_eof = 1;
    } else if (list->used == 1 && b.f >= 0) {
        // A lone entry may be a lone file or a directory: its list tells the
        // receiving side which.
        send_extra_file_list(b.f, 1);
    }
}

} // namespace

file_list *send_file_list(int f, int argc, char *argv[])
{
    flist_ensure_slots();
    flist_check_meta_built();
    announce_build();
    struct timeval t_start, t_built, t_end;
    gettimeofday(&t_start, nullptr);
    int64_t start_written = stats_counters.total_written;

    list_build b{};
    b.f = f;
    b.inc = flist_inc_recursion();
    // From protocol 30 on, --relative always sends the implied directories.
    b.send_implied = opt.implied_dirs || (opt.relative_paths > 0 && opt.proto_version >= 30);
    start_list(b);
    open_name_source(b, argc, argv);

    char fbuf[MAXPATHLEN_FLIST];
    for (int argi = 0;; argi++) {
        int got = next_name(b, argi, argc, argv, fbuf, sizeof fbuf);
        if (got == 0)
            break;
        if (got < 0)
            continue;
        split_name n;
        if (opt.relative_paths > 0) {
            if (!split_relative(b, fbuf, n))
                continue;
        } else {
            split_plain(fbuf, n);
        }
        send_argument(b, n);
    }
    if (b.top_fd >= 0)
        close(b.top_fd);

    gettimeofday(&t_built, nullptr);
    flist_build_time_ms = (int64_t)msdiff(&t_start, &t_built);
    if (flist_build_time_ms < 1)
        flist_build_time_ms = 1;
    stats_counters.flist_buildtime = flist_build_time_ms;
    if (filelist_progress) {
        if (opt.verbose >= 2 || opt.progress)
            emit_msg(MC_CLIENT, "%d file%sto consider\n", b.list->used, b.list->used == 1 ? " " : "s ");
        else
            emit_msg(MC_CLIENT, "done\n");
    }

    end_list(b);
    gettimeofday(&t_end, nullptr);
    flist_xfer_time_ms = (int64_t)msdiff(&t_built, &t_end);
    stats_counters.flist_xfertime = flist_xfer_time_ms;
    stats_counters.flist_size += stats_counters.total_written - start_written;
    stats_counters.num_files += b.list->used;
    if (opt.verbose >= 4)
        output_flist(b.list);
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "send_file_list done\n");

    if (b.inc)
        start_tree(b);
    if (f >= 0)
        io_stop_buffering_out();
    change_dir(start_dir, 0);
    have_last_arg_dir = false;
    return b.list;
}

file_list *get_dirlist(char *dirname, int dlen, bool ignore_filter_rules)
{
    char buf[MAXPATHLEN_FLIST];
    if (dlen < 0) {
        size_t n = strlen(dirname);
        if (n >= MAXPATHLEN_FLIST)
            return nullptr;
        memcpy(buf, dirname, n + 1);
        dirname = buf;
        dlen = (int)n;
    }
    file_list *dl = file_list_create(true, "get_dirlist");
    // The listing has a pool of its own, possibly at the address of one
    // already freed: share no directory string from before.
    last_dirname = nullptr;
    bool save_server_only = dirlist_server_only;
    dirlist_server_only = ignore_filter_rules;
    {
        narrow_walk one_dir(walk_rules{0, 1, walk().copy_links});
        send_directory(-1, dl, dirname, dlen, 0);
    }
    dirlist_server_only = save_server_only;
    dl->sorted = dl->files;
    clean_file_list(dl, false, false); // a listing keeps its empty directories
    if (opt.verbose >= 4)
        output_flist(dl);
    return dl;
}

// ---------------------------------------------------------------------------
// Incremental recursion, sending side.

void add_dirs_to_tree(int parent_ndx, file_list *from, int count)
{
    file_list *dl = dir_index_list;
    flist_expand(dl, count);
    dl->sorted = dl->files;
    file_entry *parent = parent_ndx >= 0 ? dl->files[parent_ndx] : nullptr;
    file_entry *prev = nullptr;
    for (int i = 0; count > 0 && i < from->used; i++) {
        file_entry *file = from->sorted[i];
        if (!S_ISDIR(file->mode))
            continue;
        dl->files[dl->used++] = file;
        count--;
        // "." has its contents in the list that names it.
        if (file->basename[0] == '.' && !file->basename[1])
            continue;
        int ndx = dl->used - 1;
        if (prev)
            f_dir_next_sibling(prev) = ndx;
        else if (parent)
            f_dir_first_child(parent) = ndx;
        else
            send_dir_ndx = ndx;
        f_dir_parent(file) = parent_ndx;
        f_dir_first_child(file) = -1;
        prev = file;
    }
    if (prev)
        f_dir_next_sibling(prev) = -1;
}

void expand_one_dir(int f, file_list *list, file_entry *dir)
{
    char fbuf[MAXPATHLEN_FLIST];
    if (!entry_path(dir, fbuf))
        return;
    int dlen = (int)strlen(fbuf);
    if (!enter_entry_dir(dir, nullptr, 0))
        exit_cleanup(XC_FILESELECT);
    change_local_filter_dir(fbuf, dlen, send_dir_depth);
    if (!(dir->flags & FE_CONTENT_DIR))
        return;
    if (dlen >= MAXPATHLEN_FLIST - 1) {
        io_error |= IOE_GENERAL;
        emit_msg(MC_ERROR_XFER, "skipping long-named directory: %s\n", full_fname(fbuf));
        return;
    }
    if (opt.one_file_system) {
        struct stat st;
        if (link_stat(fbuf, &st, opt.copy_dirlinks) != 0) {
            io_error |= IOE_GENERAL;
            emit_sys_msg(MC_ERROR_XFER, errno, "link_stat %s failed", full_fname(fbuf));
            return;
        }
        scan_fs_dev = st.st_dev;
    }
    send_directory(f, list, fbuf, dlen, MF_DIVERT_DIRS | (int)FE_CONTENT_DIR);
}

void send_extra_file_list(int f, int at_least)
{
    if (flist_eof || !dir_index_list)
        return;
    const int save_io_error = io_error;
    // Entries already listed beyond the list whose files are being sent.
    int old_cnt = 0;
    for (file_list *fl = flist_head; fl; fl = fl->next) {
        old_cnt += fl->used;
        if (fl == flist_cur)
            break;
    }
    while (entries_known - old_cnt < at_least && send_dir_ndx >= 0) {
        file_entry *dir = dir_index_list->files[send_dir_ndx];
        const uint32_t root = fe_slot(dir, 1);
        file_list *list = file_list_create(false, "send_extra_file_list");
        const int64_t start_written = stats_counters.total_written;
        // Entries of a new list never share a directory string with an
        // older list, which may be released before this one.
        last_dirname = nullptr;

        const int dir_ndx = xmit_order_ndx ? f_xmit_order(dir) : send_dir_ndx;
        write_ndx(f, NDX_FLIST_OFFSET - dir_ndx);
        list->parent_ndx = dir_ndx;

        expand_one_dir(f, list, dir);
        // The same path named by another argument: one list holds both.
        while (f_dir_next_sibling(dir) >= 0) {
            file_entry *sib = dir_index_list->files[f_dir_next_sibling(dir)];
            if (!(sib->flags & FE_SKIP_CONTENTS))
                break;
            send_dir_ndx = f_dir_next_sibling(dir);
            if (fe_slot(sib, 1) == root)
                sib->flags &= ~FE_CONTENT_DIR;
            dir = sib;
            expand_one_dir(f, list, dir);
        }

        write_byte(f, 0);
        // An error met while listing follows this very list, ahead of the
        // next list or the end of the lists, which the receiving side's
        // generator awaits before it deletes in this directory.
        if (!opt.ignore_errors && io_error != flist_io_error_sent) {
            send_message_int(TAG_IO_ERROR, io_error);
            flist_io_error_sent = io_error;
        }
        list->sorted = list->files;
        clean_file_list(list, false);
        add_dirs_to_tree(send_dir_ndx, list, count_dirs(list));
        file_list_seal(list);
        entries_known += list->used;
        stats_counters.flist_size += stats_counters.total_written - start_written;
        stats_counters.num_files += list->used;
        if (opt.verbose >= 4)
            output_flist(list);

        // Depth first: the children of this directory, else its next
        // sibling, else the next sibling of the nearest ancestor that has one.
        if (f_dir_first_child(dir) >= 0) {
            send_dir_ndx = f_dir_first_child(dir);
            send_dir_depth++;
            continue;
        }
        while (f_dir_next_sibling(dir) < 0) {
            send_dir_ndx = f_dir_parent(dir);
            if (send_dir_ndx < 0)
                break;
            send_dir_depth--;
            dir = dir_index_list->files[send_dir_ndx];
        }
        if (send_dir_ndx < 0) {
            write_ndx(f, NDX_FLIST_EOF);
            flist_eof = 1;
            change_local_filter_dir(nullptr, 0, 0);
            break;
        }
        send_dir_ndx = f_dir_next_sibling(dir);
    }
    if (io_error != save_io_error && !opt.ignore_errors && io_error != flist_io_error_sent) {
        send_message_int(TAG_IO_ERROR, io_error);
        flist_io_error_sent = io_error;
    }
}
