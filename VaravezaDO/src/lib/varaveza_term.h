/* The line editor's C interface: one terminal object behind plain functions,
   used by the interactive console through a table of entry points. */
#ifndef VARAVEZA_TERM_H
#define VARAVEZA_TERM_H

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct term_options_t {
    const char* history_dir; /* folder of "term.history"; null keeps the current one */
    int raise_sigint;        /* non-zero: Ctrl-C ends the read and raises SIGINT */
} term_options_t;

typedef int (*term_idle_fn)(void);
typedef int (*term_complete_fn)(const wchar_t* units, int count);
typedef int (*term_continuation_fn)(void);
typedef void (*term_end_hook_fn)(void);
typedef void (*term_ctrl_w_fn)(int key);

/* Nine words. A record whose first word is null is read as ten words from
   the second one on: idle, three reserved, (skipped), complete,
   continuation, end hook, Ctrl-W. Null slots keep what was registered. */
typedef struct term_callbacks_t {
    term_idle_fn idle;
    void* reserved[4];
    term_complete_fn complete;
    term_continuation_fn continuation;
    term_end_hook_fn end_hook;
    term_ctrl_w_fn ctrl_w;
} term_callbacks_t;

typedef struct term_ops_t {
    int (*term_init)(const term_options_t* options);
    void* (*term_save_history)(void);
    int (*term_read_key)(int echo);
    int (*term_insert_char)(int code_point);
    char* (*term_readline)(int mask, const char* prompt);
    char* (*term_readline_raw)(int mask, const char* prompt);
    void (*term_free_string)(char* text);
    void (*term_print)(const char* utf8);
    void (*term_print_line)(const char* utf8);
    int (*term_insert_blanks)(int count);
    int (*term_columns)(void);
    int (*term_rows)(void);
    int (*term_set_callbacks)(const term_callbacks_t* callbacks);
    void* (*term_load_history)(void);
} term_ops_t;

int term_init(const term_options_t* options);
void* term_save_history(void);
int term_read_key(int echo);
int term_insert_char(int code_point);
char* term_readline(int mask, const char* prompt);
char* term_readline_raw(int mask, const char* prompt);
void term_free_string(char* text);
void term_print(const char* utf8);
void term_print_line(const char* utf8);
int term_insert_blanks(int count);
int term_columns(void);
int term_rows(void);
int term_set_callbacks(const term_callbacks_t* callbacks);
void* term_load_history(void);

int* term_size(int* columns, int* rows);
int term_screen_command(int count, int* arguments);
void term_cursor_position(int* row, int* column);
void term_set_cursor(int row, int column);

#ifdef __cplusplus
}
#endif

#endif
