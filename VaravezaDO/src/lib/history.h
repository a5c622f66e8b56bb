// The list of entered lines, browsed with the arrow keys and kept between
// runs in the file "term.history" of the history folder.
#pragma once

#include <cstdint>
#include <string>

#include "linebuf.h"
#include "term_types.h"

namespace Term {

struct histentry_t {
    cells_t text;
    histentry_t* newer = nullptr;
    histentry_t* older = nullptr;
    bool unfinished = false;
};

class history_t {
public:
    histentry_t* oldest = nullptr;
    histentry_t* newest = nullptr;
    histentry_t* browse = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 1000;
    bool allow_duplicates = false;
    bool adding_enabled = true;
    bool frozen = false;
    std::string directory;

    history_t() = default;
    history_t(const history_t&) = delete;
    history_t& operator=(const history_t&) = delete;
    ~history_t();

    void add(const cells_t& text, bool unfinished);
    bool equals_newest(const cells_t& text) const;
    histentry_t* step_older();
    histentry_t* step_newer();
    histentry_t* step(int direction);
    void save_unfinished(const linebuf_t& line);
    std::string history_path() const;
    // Both do nothing without a history folder, and are silent when the file
    // cannot be read or written.
    void load();
    void save() const;
    static cells_t flatten(const cells_t& text);
    void clear();

private:
    histentry_t* step_along(histentry_t* histentry_t::*link);
};

// The editor's configuration hook; it reads nothing so far.
void load_config(const char* file_name);

}  // namespace Term
