#include "history.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "text_convert.h"

namespace Term {

history_t::~history_t() { clear(); }

void history_t::clear()
{
    for (histentry_t* e = oldest; e != nullptr;) {
        histentry_t* next = e->newer;
        delete e;
        e = next;
    }
    oldest = newest = browse = nullptr;
    count = 0;
}

bool history_t::equals_newest(const cells_t& text) const { return newest != nullptr && newest->text == text; }

void history_t::add(const cells_t& text, bool unfinished)
{
    if (!adding_enabled || frozen)
        return;
    if (newest == nullptr) {
        oldest = newest = new histentry_t{text, nullptr, nullptr, unfinished};
        count = 1;
        return;
    }
    if (!allow_duplicates && equals_newest(text))
        return;
    auto* entry = new histentry_t{text, nullptr, newest, unfinished};
    newest->newer = entry;
    newest = entry;
    if (count < capacity) {
        ++count;
    } else {
        histentry_t* gone = oldest;
        oldest = gone->newer;
        oldest->older = nullptr;
        if (browse == gone)
            browse = nullptr;
        delete gone;
    }
}

// The first step either way shows the newest entry; after that `browse`
// follows `link` and stays put at the end of the list.
histentry_t* history_t::step_along(histentry_t* histentry_t::*link)
{
    if (browse == nullptr) {
        browse = newest;
        return browse;
    }
    if (browse->*link == nullptr)
        return nullptr;
    browse = browse->*link;
    return browse;
}

histentry_t* history_t::step_older() { return step_along(&histentry_t::older); }

histentry_t* history_t::step_newer() { return step_along(&histentry_t::newer); }

histentry_t* history_t::step(int direction)
{
    if (direction < 0)
        return step_older();
    if (direction > 0)
        return step_newer();
    return nullptr;
}

void history_t::save_unfinished(const linebuf_t& line)
{
    if (browse == nullptr && !line.text.empty())
        add(line.text, true);
}

std::string history_t::history_path() const { return directory + "/term.history"; }

void history_t::load()
{
    // Without a folder there is no history file: never fall back to one in
    // the root directory.
    if (directory.empty())
        return;
    // Only a regular file (a link to one is fine) is read: a FIFO would block
    // the console before its first prompt and a device might never end.
    const int fd = open(history_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    FILE* in = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (in == nullptr) {
        close(fd);
        return;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, in)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            --n;
        add(utf8_decode(std::string_view(line, static_cast<size_t>(n))), false);
    }
    std::free(line);
    std::fclose(in);
}

void history_t::save() const
{
    if (directory.empty())
        return;
    // The history holds what the user typed: write it owner-only, to a new
    // file beside the old one, and put it in place in one step.
    const std::string path = history_path();
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    fchmod(fd, 0600);
    std::string data;
    for (const histentry_t* e = oldest; e != nullptr; e = e->newer) {
        data += utf8_encode(flatten(e->text));
        data.push_back('\n');
    }
    bool ok = true;
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

cells_t history_t::flatten(const cells_t& text)
{
    cells_t out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 10 || text[i + 1] == 13)) {
            ++i;
            continue;
        }
        out.push_back(c == 10 || c == 13 ? 32 : c);
    }
    return out;
}

void load_config(const char*) {}

}  // namespace Term
