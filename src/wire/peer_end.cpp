// What the peer said about its own end. A process that fails reports its
// error and then a final line naming its exit code, and only then drops the
// connection; when our side then finds the connection gone, that loss is a
// consequence, not the error to report.
#include "wire/io.h"
#include "support/exit.h"

#include <cstdlib>
#include <string_view>

namespace {

int peer_code = 0;

// The code named by a final error line, "tavro error: TEXT (code N) at
// FILE(LINE) [ROLE=VERSION]", or 0 when text is not one. Only codes of a
// fatal end count: the codes derived from per-file errors belong to a run
// that was completed, and a peer must not talk us into success.
int final_line_code(std::string_view text)
{
    constexpr std::string_view prefix = "tavro error: ", mark = " (code ";
    if (text.substr(0, prefix.size()) != prefix)
        return 0;
    size_t at = text.rfind(mark);
    if (at == std::string_view::npos)
        return 0;
    std::string_view rest = text.substr(at + mark.size());
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 4 && rest[i] >= '0' && rest[i] <= '9'; i++)
        code = code * 10 + (rest[i] - '0');
    if (i == 0 || rest.substr(i, 5) != ") at ")
        return 0;
    if (code == XC_OK || code == XC_PARTIAL || code == XC_VANISHED || code == XC_DEL_LIMIT)
        return 0;
    if (std::string_view(exit_code_text(code)) == "unexplained error")
        return 0;
    return code;
}

} // namespace

void note_peer_text(int tag, const char *text, size_t len)
{
    if (peer_code || (tag != TAG_ERROR && tag != TAG_ERROR_XFER))
        return;
    peer_code = final_line_code(std::string_view(text, len));
}

int peer_final_code()
{
    return peer_code;
}

void forget_peer_final_code()
{
    peer_code = 0;
}
