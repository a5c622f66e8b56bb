// Runs the line editor's terminal primitives named on the command line, so
// their bytes can be compared with what the terminfo tools write:
//   term_primitives up 3 | across -4 | column 5 | to 2 7 | cr | nl | el | els 3
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal_control.h"

int main(int argc, char** argv)
{
    if (!Term::setup_terminal()) {
        std::fprintf(stderr, "term_primitives: no terminal description\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        auto num = [&](int k) { return i + k < argc ? std::atoi(argv[i + k]) : 0; };
        if (!std::strcmp(op, "vertical")) {
            Term::move_vertical(num(1));
            i += 1;
        } else if (!std::strcmp(op, "horizontal")) {
            Term::move_horizontal(num(1));
            i += 1;
        } else if (!std::strcmp(op, "column")) {
            Term::move_to_column(num(1));
            i += 1;
        } else if (!std::strcmp(op, "to")) {
            Term::move_to(Term::coord{num(1), num(2)});
            i += 2;
        } else if (!std::strcmp(op, "cr")) {
            Term::carriage_return();
        } else if (!std::strcmp(op, "nl")) {
            Term::new_line();
        } else if (!std::strcmp(op, "el")) {
            Term::clear_line();
        } else if (!std::strcmp(op, "els")) {
            Term::clear_lines(num(1));
            i += 1;
        } else if (!std::strcmp(op, "size")) {
            const Term::coord s = Term::terminal_size();
            std::printf("%d %d", s.row, s.col);
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "term_primitives: unknown operation %s\n", op);
            return 64;
        }
    }
    return 0;
}
