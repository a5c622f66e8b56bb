/* A small console over the line editor's C interface, for driving it from a
   terminal multiplexer in tests.

   term_driver [-d HISTORY_DIR] [-c] [-m MASK] [-l LOG] [-r] [-q] [-x N]
     -d  history folder (loaded at start, saved at the end)
     -c  register a completeness check: an input is complete when its
         brackets [ ] balance
     -m  mask character for every read
     -l  append every line read to LOG, one per line, as returned
     -r  read with term_readline_raw (no completeness check)
     -q  only ask the terminal where the cursor is, print it and end
     -x  the idle callback ends the program with exit() on its Nth call
   Reads lines with the prompt "> " until the line "quit" or end of input. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "varaveza_term.h"

static volatile sig_atomic_t interrupt_seen = 0;
static int input_ended = 0;
static int exit_on_idle = 0;

static void on_sigint(int sig)
{
    (void)sig;
    interrupt_seen = 1;
}

static int idle(void)
{
    if (exit_on_idle > 0 && --exit_on_idle == 0)
        exit(0);
    if (interrupt_seen) {
        interrupt_seen = 0;
        return 2;
    }
    return 0;
}

static int complete(const wchar_t* units, int count)
{
    int depth = 0;
    for (int i = 0; i < count; ++i) {
        if (units[i] == L'[')
            ++depth;
        else if (units[i] == L']')
            --depth;
    }
    return depth <= 0;
}

static void end_hook(void) { input_ended = 1; }

int main(int argc, char** argv)
{
    const char* history_dir = NULL;
    const char* log_path = NULL;
    int check = 0, mask = 0, raw = 0, query = 0, opt;
    while ((opt = getopt(argc, argv, "d:cm:l:rqx:")) != -1) {
        switch (opt) {
        case 'd': history_dir = optarg; break;
        case 'c': check = 1; break;
        case 'm': mask = (unsigned char)optarg[0]; break;
        case 'l': log_path = optarg; break;
        case 'r': raw = 1; break;
        case 'q': query = 1; break;
        case 'x': exit_on_idle = atoi(optarg); break;
        default: return 64;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, NULL);

    /* The table is filled by the caller, as the console does it. */
    term_ops_t ops = {term_init, term_save_history, term_read_key, term_insert_char,
                      term_readline, term_readline_raw, term_free_string, term_print,
                      term_print_line, term_insert_blanks, term_columns, term_rows,
                      term_set_callbacks, term_load_history};

    term_options_t options = {history_dir, 1};
    if (!ops.term_init(&options)) {
        fprintf(stderr, "term_driver: no terminal\n");
        return 2;
    }
    if (query) {
        int row = -2, column = -2;
        char text[64];
        term_cursor_position(&row, &column);
        snprintf(text, sizeof text, "cursor %d %d", row, column);
        ops.term_print_line(text);
        return 0;
    }

    term_callbacks_t callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.idle = idle;
    callbacks.end_hook = end_hook;
    if (check)
        callbacks.complete = complete;
    ops.term_set_callbacks(&callbacks);
    ops.term_load_history();

    char info[64];
    snprintf(info, sizeof info, "size %dx%d", ops.term_columns(), ops.term_rows());
    ops.term_print_line(info);

    for (;;) {
        char* line = raw ? ops.term_readline_raw(mask, "> ") : ops.term_readline(mask, "> ");
        if (line == NULL)
            return 3;
        if (log_path != NULL) {
            FILE* log = fopen(log_path, "a");
            if (log != NULL) {
                fprintf(log, "%s\n", line);
                fclose(log);
            }
        }
        int quit = strcmp(line, "quit") == 0;
        ops.term_free_string(line);
        if (interrupt_seen) {
            interrupt_seen = 0;
        }
        if (quit || input_ended)
            break;
    }
    ops.term_save_history();
    ops.term_print_line(input_ended ? "bye (end of input)" : "bye");
    return 0;
}
