#include "server/directory_listing.h"

#include <string>

#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/request_state.h"
#include "server/web_root.h"

namespace {

constexpr std::string_view PAGE_START = "<html><title>Directory listing</title><p><p><p>";
constexpr std::string_view HEADING_START = "<b>Listing directory: ";
constexpr std::string_view HEADING_END = "</b><p>";
constexpr std::string_view LINK_START = "<br><a href=\"";
constexpr std::string_view LINK_MIDDLE = "\">";
constexpr std::string_view LINK_END = "</a>";
constexpr std::string_view PAGE_END = "<p></html>";
constexpr std::string_view LISTED_PATTERN = "*.htm";

// Host names go into the page as text, never as markup.
std::string html_escaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                escaped += "&quot;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The path without any "INDEX.HTM" (in any case) and without surrounding blanks.
std::string directory_of(std::string_view path) {
    std::string directory(path);
    for (;;) {
        const size_t found = pc::upper_case(directory).find(DEFAULT_DOCUMENT);
        if (found == std::string::npos) {
            break;
        }
        directory.erase(found, DEFAULT_DOCUMENT.size());
    }
    return std::string(pc::trim_blanks(directory));
}

}  // namespace

void write_directory_listing() {
    const std::string directory = directory_of(request::request_path);
    const bool inside_the_root = lies_within_web_root(directory);
    std::string page(PAGE_START);
    page.append(HEADING_START).append(html_escaped(directory)).append(HEADING_END);
    pc::dos::DirectorySearch search;
    if (inside_the_root && search.find_first(directory + std::string(LISTED_PATTERN))) {
        do {
            const std::string name = html_escaped(search.entry().name);
            page.append(LINK_START).append(name).append(LINK_MIDDLE).append(name).append(LINK_END);
        } while (search.find_next());
    }
    page.append(PAGE_END);
    request::request_path = directory + std::string(LISTING_PAGE_NAME);
    // The page is written only inside the web root: into a directory that lies there, and never
    // through a link of the page's name (even one whose target is missing, which a write would
    // create) or into anything but a plain file.
    if (!inside_the_root) {
        return;
    }
    pc::dos::File file(request::request_path, pc::dos::OpenMode::WriteNoFollow);
    if (file) {
        file.write(page);
    }
}
