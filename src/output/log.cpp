// Routing of every message by class and role, the formatting front ends, the
// escaping of terminal output, and the log file / syslog.
#include "output/log.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

FILE *log_file_fp = nullptr;
int log_initialised = 0;
int log_file_was_closed = 0;
int syslog_opened = 0;
int in_logging = 0;

message_route msg_route;
log_config_source log_config;
bool (*output_convert_write)(FILE *f, const char *buf, size_t len, int from_peer) = nullptr;

namespace {

constexpr int LOG_LINE_MAX = 2048; // one logged message, terminator included

int syslog_facility_in_use = LOG_DAEMON;
std::string configured_log_file; // storage for a name taken from the configuration

int configured_facility()
{
    return log_config.syslog_facility ? log_config.syslog_facility() : LOG_DAEMON;
}

bool using_log_file()
{
    return opt.log_file && *opt.log_file;
}

// Step 4 of rwrite: the log file, or syslog without one.
void log_message(int mclass, const char *buf, int len)
{
    in_logging = 1;
    if (!log_initialised)
        log_init(0);
    char msg[LOG_LINE_MAX];
    int n = std::min(len, LOG_LINE_MAX - 1);
    memcpy(msg, buf, n);
    msg[n] = '\0';
    reopen_log_file();
    if (log_file_fp) {
        fprintf(log_file_fp, "%s [%d] %s", format_timestamp(time(nullptr)), (int)getpid(), msg);
        fflush(log_file_fp);
    } else {
        if (!syslog_opened)
            syslog_init();
        int priority = mclass == MC_INFO || mclass == MC_LOG ? LOG_INFO : LOG_WARNING;
        syslog(priority, "%s", msg);
    }
    in_logging = 0;
}

bool starts_escape_sequence(const char *p, size_t left)
{
    return left >= 5 && p[1] == '#' && isdigit((unsigned char)p[2]) && isdigit((unsigned char)p[3]) &&
           isdigit((unsigned char)p[4]);
}

// Appends buf to out with the escaping of write_escaped.
void escape_into(std::string &out, const char *buf, size_t len, int check_printable)
{
    out.reserve(out.size() + len);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = buf[i];
        bool escape;
        if (c == '\\')
            escape = starts_escape_sequence(buf + i, len - i);
        else
            // Tab stays readable; other control bytes and (on a terminal) bytes the
            // locale cannot print are escaped so names cannot inject sequences.
            escape = c < 32 ? c != '\t' : (check_printable && !isprint(c));
        if (escape) {
            char esc[6];
            snprintf(esc, sizeof esc, "\\#%03o", c);
            out.append(esc, 5);
        } else {
            out.push_back((char)c);
        }
    }
}

// One fwrite per line: on an unbuffered stream each call is a write of its
// own, and two processes writing to one terminal must not split each
// other's lines.
void write_whole(FILE *f, const std::string &text)
{
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())
        exit_cleanup(XC_MESSAGEIO);
}

} // namespace

void write_escaped(FILE *f, const char *buf, size_t len, int check_printable)
{
    std::string out;
    escape_into(out, buf, len, check_printable);
    write_whole(f, out);
}

void rwrite(int mclass, const char *buf, int len, int from_peer)
{
    if (len < 0)
        exit_cleanup(XC_MESSAGEIO);

    // The receiver hands everything to its generator unchanged.
    if (proc.is_server && msg_route.msg_pipe_open && msg_route.msg_pipe_open()) {
        if (msg_route.send_message)
            msg_route.send_message(mclass, buf, len, 0);
        return;
    }

    bool client_only = false;
    if (mclass == MC_ERROR_SOCKET) {
        mclass = MC_ERROR;
    } else if (mclass == MC_CLIENT) {
        mclass = MC_INFO;
        client_only = true;
    }

    if (!client_only && (proc.is_daemon || using_log_file())) {
        if (in_logging)
            return; // a message about logging itself is not logged again
        log_message(mclass, buf, len);
        if (mclass == MC_LOG)
            return;
        if (proc.is_daemon && !proc.is_server)
            return; // the listener only logs
    } else if (mclass == MC_LOG) {
        return;
    }

    if (opt.quiet && mclass == MC_INFO)
        return;

    if (proc.is_server) {
        int tag = mclass;
        if (opt.proto_version < 30) {
            // No plain error or warning tag before protocol 30.
            if (tag == MC_ERROR)
                tag = MC_ERROR_XFER;
            else if (tag == MC_WARNING)
                tag = MC_INFO;
        }
        bool sent = msg_route.send_message && msg_route.send_message(tag, buf, len, !from_peer);
        if (sent || proc.is_daemon)
            return;
    }

    FILE *f;
    switch (mclass) {
    case MC_ERROR_XFER:
        xfer_error_seen = 1;
        f = stderr;
        break;
    case MC_ERROR:
    case MC_WARNING:
        f = stderr;
        break;
    case MC_INFO:
        f = proc.is_server ? stderr : stdout;
        break;
    default:
        exit_cleanup(XC_MESSAGEIO);
    }

    int line_end = 0;
    if (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        line_end = buf[--len];
    if (output_convert_write && output_convert_write(f, buf, len, from_peer)) {
        if (line_end && fputc(line_end, f) == EOF)
            exit_cleanup(XC_MESSAGEIO);
    } else {
        std::string line;
        escape_into(line, buf, len, !opt.eight_bit_output);
        if (line_end)
            line.push_back((char)line_end);
        write_whole(f, line);
    }
    if (line_end && fflush(f) != 0)
        exit_cleanup(XC_MESSAGEIO);
}

const char *format_timestamp(time_t t)
{
    static char buf[32];
    struct tm tm_buf;
    struct tm *tm = localtime_r(&t, &tm_buf);
    if (!tm || !strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm))
        buf[0] = '\0';
    return buf;
}

void syslog_init()
{
    if (syslog_opened)
        return;
    syslog_facility_in_use = configured_facility();
    openlog("tavrod", LOG_PID | LOG_NDELAY, syslog_facility_in_use);
    syslog_opened = 1;
}

void open_log_file()
{
    if (!using_log_file())
        return;
    mode_t old_mask = umask(proc.saved_umask | 022);
    log_file_fp = fopen(opt.log_file, "a");
    umask(old_mask);
    if (!log_file_fp) {
        int err = errno;
        syslog_init();
        emit_sys_msg(MC_ERROR, err, "failed to open log-file %s", opt.log_file);
        emit_msg(MC_INFO, "Ignoring \"log file\" setting.\n");
    }
}

void close_log_file()
{
    if (!log_file_fp)
        return;
    fclose(log_file_fp);
    log_file_fp = nullptr;
    log_file_was_closed = 1;
}

void reopen_log_file()
{
    if (!log_file_was_closed)
        return;
    log_file_was_closed = 0;
    open_log_file();
}

void log_init(int restart)
{
    if (log_initialised) {
        if (!restart)
            return;
        // A daemon switching to a module: re-initialise only what changes.
        const char *module_file = log_config.log_file ? log_config.log_file() : "";
        if (!module_file)
            module_file = "";
        const char *current = opt.log_file ? opt.log_file : "";
        if (strcmp(module_file, current) != 0) {
            if (log_file_fp) {
                fclose(log_file_fp);
                log_file_fp = nullptr;
            }
            log_file_was_closed = 0;
            settings_use_log_file(nullptr);
        } else if (*module_file) {
            return;
        } else if (syslog_opened && configured_facility() != syslog_facility_in_use) {
            closelog();
            syslog_opened = 0;
        } else {
            return;
        }
    }

    log_initialised = 1;
    // Loads the local time zone now, before a module may change root.
    format_timestamp(time(nullptr));
    if (proc.is_daemon && !using_log_file() && log_config.log_file) {
        const char *name = log_config.log_file();
        if (name && *name) {
            configured_log_file = name;
            settings_use_log_file(configured_log_file.c_str());
        }
    }
    if (using_log_file())
        open_log_file();
    else
        syslog_init();
}
