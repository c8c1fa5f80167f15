// The manual pages against the program's own tables: every option row and
// every exit code is documented, and every documented option exists.
#include <gtest/gtest.h>
#include <popt.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include "support/exit.h"
#include "options/options.h"
#include "options/options_internal.h"

namespace {

// The page source with the escapes that split option names removed, so
// "\-\-no\-D" reads "--no-D" and "\fB\-v\fR" reads "-v".
std::string plain_page(std::string_view name)
{
    // TAVRO_SOURCE_DIR is a string macro joined to the path; a page that cannot be opened gives
    // empty text, which the first test asserts against.
    std::ifstream in(std::string(TAVRO_SOURCE_DIR "/doc/") + std::string(name));
    std::stringstream raw;
    raw << in.rdbuf();
    std::string text = raw.str();
    // Font changes go first, then \- becomes a plain dash, then the zero-width \& is dropped.
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    return text;
}

// Option words on the item tags (the line after ".TP") of one section.
std::set<std::string> item_options(const std::string &page, std::string_view section)
{
    std::set<std::string> words;
    std::istringstream lines(page);
    std::string line;
    bool in_section = false, tag_next = false;
    // An option word has one or two dashes right after line start, space, quote, parenthesis or
    // comma, so the tag "-v, --verbose" yields -v and --verbose, while the dash in "file-name" is
    // not taken.
    static const std::regex option_word(R"((^|[\s"(,])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    while (std::getline(lines, line)) {
        // A .SH line starts a section; lines count only while its title is exactly section.
        if (line.rfind(".SH ", 0) == 0) {
            in_section = line.substr(4) == section;
            continue;
        }
        if (!in_section)
            continue;
        // Only the one line right after .TP is a tag; tag_next is cleared once it is read.
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        if (!tag_next)
            continue;
        tag_next = false;
        for (std::sregex_iterator it(line.begin(), line.end(), option_word), end; it != end; ++it)
            words.insert((*it)[2]);
    }
    return words;
}

// Likewise -v is not found inside --verbose, because the character before it is a dash.
bool mentions(const std::string &page, const std::string &word)
{
    // A whole option word: not the front of a longer one ("--no-i" in "--no-i-r").
    std::regex re("(^|[^A-Za-z0-9-])" + std::regex_replace(word, std::regex("-"), "\\-") +
                  "($|[^A-Za-z0-9-])");
    return std::regex_search(page, re);
}

std::set<std::string> table_names(const poptOption *rows)
{
    std::set<std::string> names;
    // Rows are read up to the first with neither a long nor a short name; names keep their dashes,
    // so one row can add both -v and --verbose.
    for (const poptOption *row = rows; row->longName || row->shortName; row++) {
        if (row->longName)
            names.insert(std::string("--") + row->longName);
        if (row->shortName)
            names.insert(std::string("-") + row->shortName);
    }
    return names;
}

TEST(ManualPage, EveryOptionRowIsDocumented)
{
    const std::string page = plain_page("tavro.1");
    ASSERT_FALSE(page.empty());
    for (const std::string &name : table_names(main_option_table())) {
        SCOPED_TRACE(name);
        // Main options need only appear somewhere on the page.
        EXPECT_TRUE(mentions(page, name));
    }
    // Daemon options must be item tags inside DAEMON OPTIONS, not just mentioned.
    std::set<std::string> daemon_items = item_options(page, "DAEMON OPTIONS");
    for (const std::string &name : table_names(long_daemon_options)) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(daemon_items.count(name)) << "not an item of DAEMON OPTIONS";
    }
}

TEST(ManualPage, EveryDocumentedOptionExists)
{
    const std::string page = plain_page("tavro.1");
    std::set<std::string> main_names = table_names(main_option_table());
    // --no-OPTION is the page's general form for negated options and has no row of its own.
    main_names.insert("--no-OPTION");
    for (const std::string &word : item_options(page, "OPTIONS")) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(main_names.count(word)) << "documented but not accepted";
    }
    std::set<std::string> daemon_names = table_names(long_daemon_options);
    for (const std::string &word : item_options(page, "DAEMON OPTIONS")) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(daemon_names.count(word)) << "documented but not accepted after --daemon";
    }
}

TEST(ManualPage, EveryExitCodeIsDocumented)
{
    const std::string page = plain_page("tavro.1");
    std::set<int> documented;
    std::smatch m;
    std::istringstream lines(page);
    std::string line, previous;
    bool in_section = false;
    while (std::getline(lines, line)) {
        // Codes come from ".B n" lines that directly follow .TP inside EXIT VALUES.
        if (line.rfind(".SH ", 0) == 0)
            in_section = line == ".SH EXIT VALUES";
        else if (in_section && previous == ".TP" && std::regex_match(line, m, std::regex(R"(\.B (\d+))")))
            documented.insert(std::stoi(m[1]));
        previous = line;
    }
    // Known codes are 0 plus each code from 1 to 255 that exit_code_text explains; the sets must
    // be equal, so an extra documented code fails as well as a missing one.
    std::set<int> known = {0};
    for (int code = 1; code < 256; code++) {
        if (std::string_view(exit_code_text(code)) != "unexplained error")
            known.insert(code);
    }
    EXPECT_EQ(documented, known);
}

TEST(ManualPage, EveryConfigurationParameterHasADefault)
{
    const std::string page = plain_page("tavrod.conf.5");
    std::istringstream lines(page);
    std::string line, previous, item, body;
    bool in_params = false;
    int items = 0;
    // Closes the current item: a named item must have "Default:" somewhere in its body lines, and
    // it is counted.
    auto finish_item = [&] {
        if (!item.empty()) {
            SCOPED_TRACE(item);
            EXPECT_NE(body.find("Default:"), std::string::npos);
            items++;
        }
        item.clear();
        body.clear();
    };
    while (std::getline(lines, line)) {
        // Any of these macros closes the open item before the line is examined, so a .TP both ends
        // one item and lets the next line name another.
        bool ends_item =
            line == ".TP" || line.rfind(".SS", 0) == 0 || line.rfind(".SH", 0) == 0 || line == ".PP";
        if (ends_item)
            finish_item();
        if (line.rfind(".SH ", 0) == 0)
            in_params = line == ".SH GLOBAL PARAMETERS" || line == ".SH MODULE PARAMETERS";
        else if (in_params && previous == ".TP")
            item = line;
        else if (!item.empty())
            body += line + "\n";
        previous = line;
    }
    // Closes the last item at end of file.
    finish_item();
    // More than 40 items guards against the scan finding nothing and passing vacuously.
    EXPECT_GT(items, 40);
}

} // namespace
