#include "server/directory_listing.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/request_line.h"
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
constexpr char DOS_SEPARATOR = '\\';
constexpr char URL_SEPARATOR = '/';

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

std::string with_url_separators(std::string_view path) {
    std::string url(path);
    std::replace(url.begin(), url.end(), DOS_SEPARATOR, URL_SEPARATOR);
    return url;
}

// What goes before each file name in a link. Bare names are relative to the page's own location,
// which is where a browser resolves them when the URL asked for names the listed folder with its
// final "/" or a file inside it. Otherwise (a folder asked for without the "/", as in /DOCS) each
// link leads from the root of the host to the folder as the request named it; such a page, saved
// as "LISTDIR.HTM", leads to the same files when it is fetched later.
std::string link_prefix() {
    const std::string url = with_url_separators(pc::trim_blanks(path_part(request.request_text)));
    std::string folder;
    for (const char c : URL_SEPARATOR + directory_of(url) + URL_SEPARATOR) {
        if (c != URL_SEPARATOR || !folder.ends_with(URL_SEPARATOR)) {
            folder += c;
        }
    }
    std::string resolved_in(1, URL_SEPARATOR);
    resolved_in.append(url, 0, url.rfind(URL_SEPARATOR) + 1);
    return folder == resolved_in ? std::string() : html_escaped(folder);
}

}  // namespace

std::string listing_directory(std::string_view path) {
    std::string directory = directory_of(path);
    // What was left before the default document ("A.HTM" of "A.HTMINDEX.HTM") is listed only as
    // the directory it names, and the page is written into it, never beside it.
    if (!directory.empty() && !directory.ends_with(DOS_SEPARATOR)) {
        directory += DOS_SEPARATOR;
    }
    return directory;
}

bool listing_page_writable(std::string_view directory) {
    const pc::dos::HeldDirectory held =
        pc::dos::HeldDirectory::open_within(directory, web_root_directory());
    return held && held.may_write_whole_file(LISTING_PAGE_NAME, server_file_identities());
}

AnsweringFile write_directory_listing(std::string_view path) {
    const std::string directory = listing_directory(path);
    AnsweringFile listing{directory + std::string(LISTING_PAGE_NAME), {}, 0};
    // The directory is checked and used as one: it is held open, the hold is checked to lie
    // inside the web root, and its names are read and the page written through the hold, so no
    // link switched meanwhile can lead either elsewhere.
    pc::dos::HeldDirectory held =
        pc::dos::HeldDirectory::open_within(directory, web_root_directory());
    if (!held) {
        return listing;
    }
    const std::string prefix = link_prefix();
    std::string page(PAGE_START);
    page.append(HEADING_START).append(html_escaped(directory)).append(HEADING_END);
    pc::dos::DirectorySearch search;
    if (search.find_first(held, LISTED_PATTERN)) {
        do {
            const std::string name = html_escaped(search.entry().name);
            page.append(LINK_START).append(prefix).append(name).append(LINK_MIDDLE);
            page.append(name).append(LINK_END);
        } while (search.find_next());
    }
    page.append(PAGE_END);
    // Only a page written whole answers; the server's own files are never written over, whatever
    // other name they have.
    pc::dos::File file = held.write_whole_file(LISTING_PAGE_NAME, page, server_file_identities());
    listing.size = file.size().value_or(0);
    if (listing.size != 0) {
        listing.file = std::move(file);
    }
    return listing;
}
