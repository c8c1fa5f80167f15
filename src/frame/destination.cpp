// Preparing the receiving side's destination and its alternate basis
// directories.
#include "support/exit.h"
#include "support/process.h"
#include "frame/main.h"
#include "filter/filter.h"
#include "flist/flist.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "support/util.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

[[noreturn]] void dest_error(int code, const char *file, int line)
{
    _exit_cleanup(code, file, line);
}
// Passes the caller's file and line to _exit_cleanup.
#define DEST_EXIT(code) dest_error((code), __FILE__, __LINE__)

void change_dir_or_exit(const char *dir, int set_path_only, const char *label)
{
    if (!change_dir(dir, set_path_only)) {
        emit_sys_msg(MC_ERROR, errno, "%s %s failed", label, full_fname(dir));
        DEST_EXIT(XC_FILESELECT);
    }
}

} // namespace

// Returns null when dest_path became the current directory, where files keep their own names.
// Otherwise it returns the name the single file takes, relative to the directory it changed into;
// that pointer lies inside dest_path.
char *get_local_name(file_list *flist, char *dest_path)
{
    int count = flist ? flist->used : 0;
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "get_local_name count=%d %s\n", count, dest_path ? dest_path : "<NULL>");

    if (!dest_path || opt.list_only)
        return nullptr;

    // A negative verdict excludes the path. It is tested both as a file (0) and as a directory
    // (1).
    if (module_rules.head) {
        // Checked without one trailing slash, as a file and as a directory.
        size_t len = strlen(dest_path);
        char *name = strdup(dest_path);
        if (!name)
            out_of_memory("get_local_name");
        if (len > 1 && name[len - 1] == '/')
            name[len - 1] = '\0';
        bool excluded = filter_verdict(&module_rules, MC_LOG, name, 0) < 0 ||
                        filter_verdict(&module_rules, MC_LOG, name, 1) < 0;
        free(name);
        if (excluded) {
            emit_msg(MC_ERROR, "skipping daemon-excluded destination \"%s\"\n", dest_path);
            DEST_EXIT(XC_FILESELECT);
        }
    }

    struct stat st;
    int statret = stat(dest_path, &st);
    if (statret == 0) {
        if (S_ISDIR(st.st_mode)) {
            change_dir_or_exit(dest_path, 0, "change_dir#1");
            return nullptr;
        }
        // An existing non-directory can only be replaced by one non-directory entry.
        if (count > 1) {
            emit_msg(MC_ERROR, "ERROR: destination must be a directory when copying more than 1 file\n");
            DEST_EXIT(XC_FILESELECT);
        }
        if (count == 1 && f_is_dir(flist->files[0])) {
            emit_msg(MC_ERROR, "ERROR: cannot overwrite non-directory with a directory\n");
            DEST_EXIT(XC_FILESELECT);
        }
    } else if (errno != ENOENT) {
        emit_sys_msg(MC_ERROR, errno, "ERROR: cannot stat destination %s", full_fname(dest_path));
        DEST_EXIT(XC_FILESELECT);
    }

    // Example: "backup/a.txt" with one file changes into "backup" and returns "a.txt". With "/x",
    // slash equals dest_path, so it changes into "/" and returns "x".
    char *slash = strrchr(dest_path, '/');
    bool trailing_slash = slash && slash[1] == '\0';
    if (count <= 1 && !trailing_slash) {
        // A single file under another name.
        if (!slash)
            return dest_path;
        *slash = '\0';
        change_dir_or_exit(slash == dest_path ? "/" : dest_path, 0, "change_dir#3");
        *slash = '/';
        return slash + 1;
    }
    // "a/" becomes "a". A lone "/" is left as it is.
    if (trailing_slash && slash != dest_path)
        *slash = '\0';

    // A directory to create.
    if (statret == 0) {
        emit_msg(MC_ERROR, "ERROR: destination path is not a directory\n");
        DEST_EXIT(XC_SYNTAX);
    }
    if (mkdir_with_umask(dest_path) != 0) {
        emit_sys_msg(MC_ERROR, errno, "mkdir %s failed", full_fname(dest_path));
        DEST_EXIT(XC_FILEIO);
    }
    // Marks a leading "." entry as the top directory and as created.
    if (flist && flist->high >= flist->low) {
        file_entry *first = flist->sorted[flist->low];
        if (first && !first->dirname && strcmp(first->basename, ".") == 0)
            first->flags |= FE_TOP_DIR | FE_DIR_CREATED;
    }
    if (opt.verbose)
        emit_msg(MC_INFO, "created directory %s\n", dest_path);

    settings_dry_run_without_destination();
    // opt.dry_run above 1 is passed as change_dir's set_path_only argument.
    change_dir_or_exit(dest_path, opt.dry_run > 1, "change_dir#2");
    return nullptr;
}

// Problems here only produce warnings and never exit.
void check_alt_basis_dirs()
{
    for (int i = 0; i < opt.basis_dir_cnt; i++) {
        const char *bdir = opt.basis_dir[i];
        if (opt.dry_run > 1 && *bdir != '/') {
            // The destination does not exist: resolve against the recorded
            // current directory instead of the working directory.
            char buf[MAXPATHLEN];
            size_t len;
            // Example: with current_dir "/home/u/dst", "../b" joins to "/home/u/b". With
            // current_dir "/dst", the cut lands on the leading slash, so "/" is kept as the
            // parent.
            if (strncmp(bdir, "../", 3) == 0) {
                char parent[MAXPATHLEN];
                strcpy(parent, current_dir);
                char *cut = strrchr(parent, '/');
                if (cut)
                    *(cut == parent ? cut + 1 : cut) = '\0';
                len = join_path(buf, sizeof buf, parent, bdir + 3);
            } else {
                len = join_path(buf, sizeof buf, current_dir, bdir);
            }
            // A result too long for buf leaves the option as given.
            if (len < sizeof buf) {
                char *copy = keep_until_exit(strdup(buf));
                if (!copy)
                    out_of_memory("check_alt_basis_dirs");
                settings_replace_basis_dir(i, copy);
                bdir = copy;
            }
        }
        struct stat st;
        // Warnings name the option that was used, with "--compare-dest" when none is recorded.
        const char *option = opt.dest_option ? opt.dest_option : "--compare-dest";
        if (stat(bdir, &st) < 0)
            emit_msg(MC_WARNING, "%s arg does not exist: %s\n", option, bdir);
        else if (!S_ISDIR(st.st_mode))
            emit_msg(MC_WARNING, "%s arg is not a dir: %s\n", option, bdir);
    }
}
